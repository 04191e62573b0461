// Writes any byte stream into the emulation's frame reader (message_inbox)
// as a socket would hand it over, in the pieces the inbox asks for, and
// reads messages out between pieces. A model that parses the same bytes
// holds it to the framing's rules:
//
// - only messages that were framed come out, whole and in order; a read
//   gets the next bytes of the front message and 234's "more" exactly while
//   some of it is left;
// - a message can be read once it has arrived whole, or, when it is longer
//   than the capacity, once some of it has arrived unread;
// - a disconnect frame throws away every message not yet read, and any other
//   frame kind but data and opened is a farewell;
// - the inbox never holds more than its capacity of bytes, nor more messages
//   (whole or arriving) than one for each 8 bytes of it (at least one), which
//   bounds it against empty messages too; and it stops taking bytes only
//   while a reader has something to read.
//
// A pipe's inbox holds one pipe buffer (2 MiB), which the conformance suite
// fills and overflows. Here the inbox is made with a capacity of 1 to 256
// bytes, the same rules for a fraction of the work: a script reaches the
// bound, and messages longer than it, in a few operations.
//
// The input is the capacity less one (a byte), then a script of operations,
// one byte each with its arguments (little-endian; past the end of the input
// they read as zero). A count is taken modulo three capacities and one:
//   0  bytes: a length byte, then that many bytes of the input, onto the stream
//   1  filler: a 16-bit count of bytes onto the stream (to reach the bound)
//   2  read: a 16-bit buffer size
//   3  deliver: hands the inbox what it asks for of the stream, until it
//      asks for nothing or the stream is empty
// At the end the stream is delivered and every readable message read.
#include "common/little_endian.h"
#include "platform/posix/message_inbox.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace {

using vo::platform::posix::frame_header_size;
using vo::platform::posix::message_inbox;

[[noreturn]] void broken(const char* rule)
{
    std::fprintf(stderr, "frame reader: %s\n", rule);
    std::abort();
}

void require(bool holds, const char* rule)
{
    if (!holds)
        broken(rule);
}

// The messages of the stream, parsed from the bytes the inbox took.
class framing_model {
public:
    explicit framing_model(std::uint32_t capacity) : m_capacity(capacity) {}

    void take(const std::uint8_t* bytes, std::size_t count)
    {
        for (std::size_t i = 0; i < count;) {
            if (m_in_payload) {
                message& arriving = m_messages.back();
                const std::size_t part = std::min<std::size_t>(count - i, arriving.length - arriving.bytes.size());
                arriving.bytes.insert(arriving.bytes.end(), bytes + i, bytes + i + part);
                m_in_payload = arriving.bytes.size() < arriving.length;
                i += part;
                continue;
            }
            m_header[m_header_filled++] = bytes[i++];
            if (m_header_filled == frame_header_size)
                header_complete();
        }
    }

    // Whether the front message can be read now, by the rules.
    bool front_readable() const
    {
        if (m_messages.empty())
            return false;
        const message& front = m_messages.front();
        const bool whole = front.bytes.size() == front.length;
        return whole || (front.length > m_capacity && front.bytes.size() > m_front_read);
    }

    // Checks a read of `size` bytes that returned `got` and `whole`.
    void check_read(std::uint32_t size, std::span<const std::uint8_t> got, bool whole)
    {
        message& front = m_messages.front();
        const std::size_t arrived_unread = front.bytes.size() - m_front_read;
        require(got.size() == std::min<std::size_t>(size, arrived_unread), "a read got more or less than it could");
        require(std::equal(got.begin(), got.end(), front.bytes.begin() + static_cast<std::ptrdiff_t>(m_front_read)),
                "a read got bytes that are not the front message's next ones");
        m_front_read += got.size();
        require(whole == (m_front_read == front.length), "a read said whole for a message with more left, or not");
        if (whole) {
            m_messages.pop_front();
            m_front_read = 0;
        }
    }

    std::uint32_t farewell() const { return m_farewell; }
    // The messages that the inbox has taken and nobody has read yet.
    std::size_t listed() const { return m_messages.size(); }

private:
    struct message {
        std::uint32_t length;
        std::vector<std::uint8_t> bytes;
    };

    void header_complete()
    {
        m_header_filled = 0;
        const std::uint32_t kind = vo::get_le32(m_header);
        const std::uint32_t length = vo::get_le32(m_header + 4);
        if (kind == 0) {
            m_messages.push_back({length, {}});
            m_in_payload = length > 0;
        } else if (kind != 3) {
            if (kind == 1) {
                m_messages.clear();
                m_front_read = 0;
            }
            m_farewell = kind;
        }
    }

    const std::uint32_t m_capacity;
    std::deque<message> m_messages;
    std::size_t m_front_read = 0;
    std::uint8_t m_header[frame_header_size];
    std::size_t m_header_filled = 0;
    bool m_in_payload = false;
    std::uint32_t m_farewell = 0;
};

class script {
public:
    explicit script(std::span<const std::uint8_t> input) : m_input(input) {}
    bool done() const { return m_input.empty(); }
    std::uint8_t byte()
    {
        if (m_input.empty())
            return 0;
        const std::uint8_t value = m_input.front();
        m_input = m_input.subspan(1);
        return value;
    }
    std::uint16_t u16()
    {
        const std::uint8_t low = byte();
        return static_cast<std::uint16_t>(low | byte() << 8);
    }
    std::span<const std::uint8_t> bytes(std::size_t count)
    {
        const auto taken = m_input.first(std::min(count, m_input.size()));
        m_input = m_input.subspan(taken.size());
        return taken;
    }

private:
    std::span<const std::uint8_t> m_input;
};

// Bytes written to the socket that the inbox has not taken yet.
struct stream {
    std::vector<std::uint8_t> bytes;
    std::size_t taken = 0;
    std::size_t left() const { return bytes.size() - taken; }
};

void deliver(message_inbox& inbox, std::uint32_t capacity, framing_model& model, stream& socket)
{
    while (socket.left() > 0) {
        // Room offered beyond the store would be written past its end, which
        // AddressSanitizer reports.
        iovec vectors[2];
        const std::size_t count = inbox.receive_vectors(vectors);
        if (count == 0) {
            require(model.front_readable(), "the inbox takes nothing more while nothing can be read: a writer held for ever");
            return;
        }
        std::size_t received = 0;
        for (std::size_t i = 0; i < count && socket.left() > 0; ++i) {
            const std::size_t part = std::min(vectors[i].iov_len, socket.left());
            std::memcpy(vectors[i].iov_base, socket.bytes.data() + socket.taken, part);
            model.take(socket.bytes.data() + socket.taken, part);
            socket.taken += part;
            received += part;
            if (part < vectors[i].iov_len)
                break;
        }
        require(inbox.took(received), "the inbox had no memory for a message's place in its list");
        require(inbox.held() <= capacity, "the inbox holds more than its capacity");
        require(model.listed() <= std::max<std::size_t>(1, capacity / frame_header_size),
                "the inbox lists more messages than one for each frame header's worth of its capacity");
        require(inbox.farewell() == model.farewell(), "a farewell was missed or made up");
    }
}

void read(message_inbox& inbox, framing_model& model, std::uint32_t size)
{
    require(inbox.front_readable() == model.front_readable(), "the front message is readable when it must not be, or not");
    if (!model.front_readable())
        return;
    // Exactly `size` bytes, so that AddressSanitizer reports a read that
    // writes past them.
    const auto buffer = std::make_unique<std::uint8_t[]>(size);
    std::uint32_t got = 0;
    const bool whole = inbox.read_front(buffer.get(), size, got);
    model.check_read(size, {buffer.get(), got}, whole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    script steps({data, size});
    const std::uint32_t capacity = 1u + steps.byte();
    const auto count = [&] { return steps.u16() % (3 * capacity + 1); };
    message_inbox inbox(capacity);
    require(inbox.make_store(), "no memory for the store");
    framing_model model(capacity);
    stream socket;
    while (!steps.done()) {
        switch (steps.byte() & 3) {
        case 0: {
            const auto bytes = steps.bytes(steps.byte());
            socket.bytes.insert(socket.bytes.end(), bytes.begin(), bytes.end());
            break;
        }
        case 1:
            socket.bytes.resize(socket.bytes.size() + count(), 0x5A);
            break;
        case 2:
            read(inbox, model, count());
            break;
        case 3:
            deliver(inbox, capacity, model, socket);
            break;
        }
    }
    for (;;) {
        deliver(inbox, capacity, model, socket);
        if (!model.front_readable())
            break;
        read(inbox, model, capacity);
    }
    require(inbox.front_readable() == model.front_readable(), "a message is readable that the stream did not finish");
    return 0;
}
