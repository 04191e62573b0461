/*
 * Turns a set of held slots into the bytes of an index file and back, and looks such a file up for
 * a client. read passes whatever bytes it got to decode and assigns the caller's set only after
 * decoding succeeds. encode and decode must agree on the magic word and the bit order, so change
 * them together.
 */
#include "platform/posix/slot_index.h"

#include "platform/posix/pipe_address.h"
#include "platform/posix/resumed_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vo::platform::posix::slot_index {
namespace {

constexpr std::array<std::uint8_t, 8> magic = {'V', 'o', 'P', 'i', 'p', 'e', 'I', '1'};

}  // namespace

encoded encode(const slots& held)
{
    encoded bytes{};
    std::memcpy(bytes.data(), magic.data(), magic.size());
    for (std::size_t index = 0; index < held.size(); ++index) {
        // Index 10, for example, gives byte 8 + 10 / 8 = 9 and mask 1 << 2 = 4.
        if (held[index])
            bytes[magic.size() + index / 8] |= static_cast<std::uint8_t>(1u << (index % 8));
    }
    return bytes;
}

std::optional<slots> decode(const std::uint8_t* bytes, std::size_t size)
{
    if (size != encoded_size || std::memcmp(bytes, magic.data(), magic.size()) != 0)
        return std::nullopt;
    slots held;
    for (std::size_t bit = 0; bit < (encoded_size - magic.size()) * 8; ++bit) {
        if ((bytes[magic.size() + bit / 8] >> (bit % 8) & 1u) == 0)
            continue;
        // Spare bits of the last byte reach this check, which must precede set, since that throws
        // past the end.
        if (bit >= held.size())
            return std::nullopt;
        held.set(bit);
    }
    return held;
}

found read(const pipe_address& address, slots& held)
{
    const auto path = address.path_of(file_name);
    // Never a symlink; a FIFO planted there neither blocks the open nor the read.
    const int file = open(path.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) {
        struct stat directory {};
        // The first errno test must run before stat, which may overwrite the value open left.
        return errno == ENOENT && stat(address.directory(), &directory) != 0 && errno == ENOENT
                   ? found::no_directory
                   : found::unreadable;
    }
    // One byte more than an index, to tell a longer file from one.
    std::uint8_t bytes[encoded_size + 1];
    const ssize_t size = resume_interrupted([&] { return ::read(file, bytes, sizeof bytes); });
    ::close(file);
    const auto decoded = size < 0 ? std::nullopt : decode(bytes, static_cast<std::size_t>(size));
    if (!decoded)
        return found::unreadable;
    held = *decoded;
    return found::index;
}

}  // namespace vo::platform::posix::slot_index
