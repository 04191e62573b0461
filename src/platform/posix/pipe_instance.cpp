#include "platform/posix/pipe_instance.h"

#include "common/os_error.h"
#include "platform/posix/pipe_service.h"
#include "platform/posix/resumed_calls.h"

#include <sys/socket.h>
#include <unistd.h>

namespace vo::platform::posix {
namespace {

// A client shows that its open is complete by its first call; one that stays
// idle is taken as open after this long.
constexpr auto idle_client_open_after = std::chrono::milliseconds(20);

bool answer(int client_socket, connect_answer reply)
{
    const auto byte = static_cast<unsigned char>(reply);
    return resume_interrupted([&] { return send(client_socket, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT); }) == 1;
}

}  // namespace

pipe_instance::~pipe_instance()
{
    if (m_listening_socket >= 0)
        ::close(m_listening_socket);
}

void pipe_instance::offer(int client_socket)
{
    std::lock_guard lock(m_mutex);
    if (m_state != state::listening) {
        answer(client_socket, connect_answer::busy);
        ::close(client_socket);
        return;
    }
    // The answer goes out before the channel can carry anything.
    if (!answer(client_socket, connect_answer::accepted)) {
        ::close(client_socket);
        return;
    }
    m_channel = message_channel::open(client_socket, message_channel::filled_by::service);
    if (m_channel == nullptr)
        return;
    try {
        pipe_service::instance().serve(m_channel);
    } catch (const std::bad_alloc&) {
        // Unserved, the channel is filled by the server's own reads.
    }
    m_state = state::connected;
    m_taken_at = std::chrono::steady_clock::now();
    m_changed.notify_all();
}

bool pipe_instance::connect()
{
    std::unique_lock lock(m_mutex);
    const bool came_before = m_state == state::connected;
    if (m_state == state::disconnected)
        m_state = state::listening;
    m_changed.wait(lock, [this] { return m_state != state::listening || m_calls_cancelled; });
    if (m_calls_cancelled) {
        set_last_error(os_error::operation_aborted);
        return false;
    }
    if (m_state != state::connected) {
        set_last_error(os_error::handles_closed);
        return false;
    }
    // Win32 completes a connect within the client's open. Here it waits until
    // the client shows that its open is complete, by its first write, read or
    // peek or by its close, so that what a client does right after its open
    // is there for the server's first look.
    const auto channel = m_channel;
    const auto open_by = m_taken_at + idle_client_open_after;
    lock.unlock();
    if (!channel->wait_until_opened(open_by)) {
        if (last_error() != os_error::operation_aborted)
            set_last_error(os_error::handles_closed);
        return false;
    }
    if (came_before) {
        set_last_error(channel->peer_has_closed() ? os_error::no_data : os_error::pipe_connected);
        return false;
    }
    return true;
}

bool pipe_instance::disconnect()
{
    std::unique_lock lock(m_mutex);
    if (m_calls_cancelled) {
        set_last_error(os_error::operation_aborted);
        return false;
    }
    switch (m_state) {
    case state::listening:
        set_last_error(os_error::pipe_listening);
        return false;
    case state::disconnected:
        set_last_error(os_error::pipe_not_connected);
        return false;
    case state::closed:
        set_last_error(os_error::invalid_handle);
        return false;
    case state::connected:
        break;
    }
    const auto channel = std::move(m_channel);
    m_state = state::disconnected;
    lock.unlock();
    pipe_service::instance().unserve(channel.get());
    channel->end(os_error::pipe_not_connected, message_channel::farewell::disconnected);
    return true;
}

void pipe_instance::close()
{
    std::unique_lock lock(m_mutex);
    m_state = state::closed;
    const auto channel = std::move(m_channel);
    m_changed.notify_all();
    lock.unlock();

    // Once the service has let go of the listening socket, closing it frees
    // the address: from then on clients find no instance here.
    if (channel != nullptr)
        pipe_service::instance().unserve(channel.get());
    pipe_service::instance().remove(this);
    ::close(m_listening_socket);
    m_listening_socket = -1;
    // A read or write waiting on the connection ends as Win32 ends it.
    if (channel != nullptr)
        channel->end(os_error::broken_pipe, message_channel::farewell::closed);
}

void pipe_instance::cancel_calls()
{
    std::unique_lock lock(m_mutex);
    m_calls_cancelled = true;
    const auto channel = m_channel;
    m_changed.notify_all();
    lock.unlock();
    // A read waiting for the rest of a message that its writer never sends
    // waits on the channel: only this ends it before the close.
    if (channel != nullptr)
        channel->cancel_calls(os_error::operation_aborted);
}

std::shared_ptr<message_channel> pipe_instance::channel_for(operation op)
{
    std::lock_guard lock(m_mutex);
    if (m_calls_cancelled && m_state != state::closed) {
        set_last_error(os_error::operation_aborted);
        return nullptr;
    }
    switch (m_state) {
    case state::connected:
        return m_channel;
    case state::listening:
        set_last_error(op == operation::peek ? os_error::bad_pipe : os_error::pipe_listening);
        return nullptr;
    case state::disconnected:
        set_last_error(op == operation::peek ? os_error::bad_pipe : os_error::pipe_not_connected);
        return nullptr;
    case state::closed:
        set_last_error(os_error::invalid_handle);
        return nullptr;
    }
    return nullptr;
}

}  // namespace vo::platform::posix
