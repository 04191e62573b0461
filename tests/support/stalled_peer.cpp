#include "support/stalled_peer.h"

#include "common/pipe_constants.h"
#include "support/test_bytes.h"
#include "support/unique_name.h"

#include <cstdint>
#include <vector>

#if !defined(_WIN32)
#include "support/emulated_client.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace vo::test {
namespace {

constexpr std::uint32_t mebibyte = 1024 * 1024;
constexpr std::uint32_t long_length = 3 * mebibyte;

// The header of a chunk that would fill a message of long_length.
std::string long_chunk_header()
{
    return chunk({PIPE_FRAME_MAGIC, long_length, 0, long_length - PIPE_FRAME_HEADER_SIZE, 0}, {});
}

#if !defined(_WIN32)
// The emulation's frame: kind 0 (data), the declared length, and what of the
// message is written.
std::string frame(std::uint32_t declared, const std::string& written)
{
    std::string bytes(8, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[4 + i] = static_cast<char>(declared >> (8 * i));
    return bytes + written;
}

std::string socket_bytes(stall how)
{
    switch (how) {
    case stall::silent:
        return {};
    case stall::frame_header_alone:
        return frame(long_length, {});
    case stall::chunk_header_of_a_long_message:
        return frame(long_length, long_chunk_header());
    case stall::long_message_stopped_midway:
        return frame(long_length, pattern(mebibyte));
    case stall::short_message_stopped_midway:
        return frame(100, pattern(10));
    }
    return {};
}

#else
std::vector<std::string> pipe_messages(stall how)
{
    // A chunk that carries far less than its length field declares.
    if (how == stall::chunk_header_of_a_long_message)
        return {long_chunk_header() + pattern(100)};
    return {};
}
#endif

}  // namespace

const char* name_of(stall how)
{
    switch (how) {
    case stall::silent:
        return "SilentAfterConnecting";
    case stall::frame_header_alone:
        return "FrameHeaderOfALongMessageAlone";
    case stall::chunk_header_of_a_long_message:
        return "ChunkHeaderOfALongMessage";
    case stall::long_message_stopped_midway:
        return "LongMessageStoppedMidway";
    case stall::short_message_stopped_midway:
        return "ShortMessageStoppedMidway";
    }
    return "unknown";
}

bool possible_on_this_system(stall how)
{
#if defined(_WIN32)
    return how == stall::silent || how == stall::chunk_header_of_a_long_message;
#else
    static_cast<void>(how);
    return true;
#endif
}

#if defined(_WIN32)

stalled_peer::stalled_peer(const std::string& name, stall how)
    : m_end(platform::open_pipe(pipe_path(name).c_str()))
{
    m_ready = platform::is_valid(m_end);
    for (const auto& message : pipe_messages(how)) {
        std::uint32_t written = 0;
        m_ready = m_ready && platform::write_pipe(m_end, message.data(), static_cast<std::uint32_t>(message.size()),
                                                  written) &&
                  written == message.size();
    }
}

stalled_peer::~stalled_peer() { leave(); }

bool stalled_peer::all_taken() const { return m_ready; }  // a written message is in the system's pipe

void stalled_peer::leave()
{
    if (platform::is_valid(m_end))
        platform::close_handle(m_end);
    m_end = platform::invalid_handle;
}

#else

stalled_peer::stalled_peer(const std::string& name, stall how) : m_socket(connect_to_first_instance(name))
{
    const std::string bytes = socket_bytes(how);
    m_ready = m_socket >= 0 && send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                                   static_cast<ssize_t>(bytes.size());
}

stalled_peer::~stalled_peer() { leave(); }

bool stalled_peer::all_taken() const
{
    int unread = -1;
    return m_socket >= 0 && ioctl(m_socket, SIOCOUTQ, &unread) == 0 && unread == 0;
}

void stalled_peer::leave()
{
    if (m_socket >= 0)
        ::close(m_socket);
    m_socket = -1;
}

#endif

}  // namespace vo::test
