#include "support/raw_peer.h"

#include "common/os_error.h"
#include "common/pipe_constants.h"
#include "support/unique_name.h"

#include <algorithm>

namespace vo::test {

raw_peer::raw_peer(const std::string& name) : raw_peer(name, PIPE_BUFFER_SIZE) {}

raw_peer::raw_peer(const std::string& name, std::size_t kept_bytes)
    : m_instance(platform::create_pipe_instance(pipe_path(name).c_str(), platform::pipe_instance_kind::another)),
      m_kept_bytes(kept_bytes),
      m_buffer(PIPE_BUFFER_SIZE),
      m_thread([this] { serve(); })
{
}

raw_peer::~raw_peer()
{
    // Set before the close, so that the read which the close ends is not recorded as a connection
    // end.
    m_stopping = true;
    // Closing the instance ends a connect or a read that waits on it; the
    // serving thread looks at m_stopping before each call, so that it does
    // not use the closed handle's value again.
    if (valid())
        platform::close_handle(m_instance);
    m_thread.join();
}

void raw_peer::serve()
{
    if (!valid())
        return;
    for (int connection = 1; !m_stopping; ++connection) {
        if (!platform::connect_pipe(m_instance) && platform::last_error() != os_error::pipe_connected &&
            platform::last_error() != os_error::no_data)
            return;  // the instance was closed
        while (!m_stopping) {
            std::uint32_t read = 0;
            if (platform::read_pipe(m_instance, m_buffer.data(), PIPE_BUFFER_SIZE, read)) {
                const std::size_t kept = std::min<std::size_t>(read, m_kept_bytes);
                m_events.add({event::kind::message, std::string(m_buffer.data(), kept), read, 0, connection});
                continue;
            }
            const std::uint32_t error = platform::last_error();
            if (m_stopping)
                return;
            m_events.add({event::kind::connection_end, {}, 0, error, connection});
            break;
        }
        if (!m_stopping)
            platform::disconnect_pipe(m_instance);
    }
}

std::vector<raw_peer::event> raw_peer::wait_for_events(std::size_t count, int timeout_ms)
{
    return m_events.wait_for(count, timeout_ms);
}

std::vector<raw_peer::event> raw_peer::events() { return m_events.all(); }

std::vector<std::string> messages_of(const std::vector<raw_peer::event>& events)
{
    std::vector<std::string> messages;
    for (const auto& happened : events)
        if (happened.what == raw_peer::event::kind::message)
            messages.push_back(happened.bytes);
    return messages;
}

}  // namespace vo::test
