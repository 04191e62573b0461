// The server end of one pipe instance, with Win32's states: listening (from
// its creation, and again once connect is called after a disconnect),
// connected, disconnected, closed.
#pragma once

#include "platform/posix/handle_table.h"
#include "platform/posix/message_channel.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace vo::platform::posix {

class pipe_instance final : public kernel_object {
public:
    // Takes over a bound, listening socket.
    explicit pipe_instance(int listening_socket) : m_listening_socket(listening_socket) {}
    ~pipe_instance() override;

    int listening_socket() const { return m_listening_socket; }

    // Called by the process's pipe service for every client that connects to
    // the listening socket: the instance takes it if it listens and answers
    // the client either way.
    void offer(int client_socket);

    bool connect();
    bool disconnect();
    void close() override;
    // Ends the calls waiting on the instance and fails every later one with
    // 995, until it is closed.
    void cancel_calls();

    enum class operation { peek, read, write };

    // The channel of the connection for `op`, or null with the error that
    // Win32 gives for `op` in the instance's state.
    std::shared_ptr<message_channel> channel_for(operation op);

private:
    enum class state { listening, connected, disconnected, closed };

    int m_listening_socket;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    state m_state = state::listening;
    bool m_calls_cancelled = false;
    std::chrono::steady_clock::time_point m_taken_at;  // when the client was taken
    std::shared_ptr<message_channel> m_channel;
};

// The answer that a client reads right after it connected to an instance.
enum class connect_answer : unsigned char { accepted = 'A', busy = 'B' };

}  // namespace vo::platform::posix
