#include "platform/posix/pipe_address.h"

#include "common/os_error.h"
#include "common/pipe_constants.h"
#include "platform/platform.h"
#include "platform/posix/pipe_name_case.h"
#include "platform/posix/sha256.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace vo::platform::posix {
namespace {

// Win32 refuses a narrow pipe path of MAX_PATH (260) characters or more. An
// open of exactly 260 characters fails as if no such pipe existed.
constexpr std::size_t max_path = 260;

// Every account's processes must find a name's directory at one place: it is
// fixed, never taken from the environment. /tmp lets any account make an
// entry and remove only its own.
constexpr std::string_view directory_prefix = "/tmp/.vopipe-";

constexpr const char* suffix_of(pipe_address::slot_file file)
{
    switch (file) {
    case pipe_address::slot_file::presence:
        return "";
    case pipe_address::slot_file::door:
        return "-door";
    case pipe_address::slot_file::next:
        return "-next";
    }
    return "";
}

}  // namespace

std::optional<pipe_address> pipe_address::of_path(const char* path, purpose use)
{
    const std::string_view prefix = PIPE_PATH_PREFIX;
    if (path == nullptr) {
        set_last_error(os_error::invalid_name);
        return std::nullopt;
    }
    const std::string_view whole = path;
    if (whole.size() >= max_path) {
        const bool found_nothing = use == purpose::open && whole.size() == max_path;
        set_last_error(found_nothing ? os_error::file_not_found : os_error::filename_exceeds_range);
        return std::nullopt;
    }
    if (whole.size() < prefix.size() || !same_pipe_name(whole.substr(0, prefix.size()), prefix)) {
        set_last_error(os_error::invalid_name);
        return std::nullopt;
    }
    // Names of any length and any bytes become paths of one length; every
    // spelling of a name that Win32 takes for one pipe gives one. Folded and
    // hashed byte by byte into a path of fixed size, an address takes no
    // memory: an open that fails costs no allocation here.
    sha256_hash hash;
    folded_name folded(whole.substr(prefix.size()));
    for (char byte = 0; folded.next(byte);)
        hash.add(static_cast<std::uint8_t>(byte));
    directory_path directory{};
    static_assert(sizeof directory == directory_prefix.size() + 2 * 32 + 1);
    std::memcpy(directory.data(), directory_prefix.data(), directory_prefix.size());
    char* digit = directory.data() + directory_prefix.size();
    for (const std::uint8_t byte : hash.finish()) {
        constexpr char hex[] = "0123456789abcdef";
        *digit++ = hex[byte >> 4];
        *digit++ = hex[byte & 0xF];
    }
    return pipe_address(directory);
}

sockaddr_un pipe_address::address(std::uint32_t index, slot_file file, socklen_t& length) const
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The directory and a file name fit a socket path with room to spare.
    const int written = std::snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", m_directory.data(),
                                      name_of(index, file).data());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + written + 1);
    return address;
}

pipe_address::path pipe_address::path_of(const char* name) const
{
    path full{};
    std::snprintf(full.data(), full.size(), "%s/%s", m_directory.data(), name);
    return full;
}

pipe_address::file_name pipe_address::name_of(std::uint32_t index, slot_file file)
{
    file_name name{};
    std::snprintf(name.data(), name.size(), "%03u%s", static_cast<unsigned>(index % 1000), suffix_of(file));
    return name;
}

std::optional<pipe_address::slot_entry> pipe_address::entry_of(const char* entry)
{
    std::uint32_t index = 0;
    for (int digit = 0; digit < 3; ++digit) {
        if (entry[digit] < '0' || entry[digit] > '9')
            return std::nullopt;
        index = index * 10 + static_cast<std::uint32_t>(entry[digit] - '0');
    }
    if (index >= PIPE_MAX_INSTANCES)
        return std::nullopt;
    for (const slot_file file : {slot_file::presence, slot_file::door, slot_file::next}) {
        if (std::strcmp(entry + 3, suffix_of(file)) == 0)
            return slot_entry{index, file};
    }
    return std::nullopt;
}

}  // namespace vo::platform::posix
