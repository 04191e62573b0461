#include "platform/posix/pipe_instance.h"

#include "common/os_error.h"
#include "common/pipe_constants.h"
#include "platform/hold_points.h"
#include "platform/platform.h"
#include "platform/posix/pipe_address.h"
#include "platform/posix/pipe_directory.h"
#include "platform/posix/pipe_service.h"
#include "platform/posix/resumed_calls.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vo::platform::posix {
namespace {

// A client shows that its open is complete by its first call; one that stays
// idle is taken as open after this long.
constexpr auto idle_client_open_after = std::chrono::milliseconds(20);

// A listen backlog of 0 lets exactly one connection wait at a Unix-domain
// listening socket; a non-blocking connect to it then fails with EAGAIN.
constexpr int door_backlog = 0;

int new_socket(int type) { return socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

bool out_of_sockets(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// Win32's error for a create that failed with `error`.
std::uint32_t create_error(int error)
{
    if (out_of_sockets(error) || error == ENOSPC || error == EDQUOT)
        return os_error::not_enough_memory;
    return error == EACCES || error == EPERM ? os_error::access_denied : os_error::pipe_busy;
}

// A socket of `type` made ready by `prepare` at a slot's file `file`, or -1
// with errno set. It is bound at the slot's next file first and given there
// the mode that lets every account connect, so that the file appears at its
// place whole, whatever the umask; a door's file that is there already is
// replaced (renamed over, in one step), a presence's never is (linked).
template <class Prepare>
int socket_file(int type, const pipe_address& address, std::uint32_t index, pipe_address::slot_file file,
                Prepare prepare)
{
    socklen_t next_length = 0;
    const sockaddr_un next = address.address(index, pipe_address::slot_file::next, next_length);
    socklen_t length = 0;
    const sockaddr_un at = address.address(index, file, length);
    const int bound = new_socket(type);
    if (bound < 0)
        return -1;
    const auto* const bind_at = reinterpret_cast<const sockaddr*>(&next);
    bool named = bind(bound, bind_at, next_length) == 0;
    if (!named && errno == EADDRINUSE) {
        unlink(next.sun_path);  // left by an attempt that failed
        named = bind(bound, bind_at, next_length) == 0;
    }
    const bool presence = file == pipe_address::slot_file::presence;
    const bool placed = named && chmod(next.sun_path, 0666) == 0 && prepare(bound) &&
                        (presence ? link(next.sun_path, at.sun_path) : rename(next.sun_path, at.sun_path)) == 0;
    const int failure = errno;
    if (presence || !placed)
        unlink(next.sun_path);
    if (!placed) {
        ::close(bound);
        errno = failure;
        return -1;
    }
    return bound;
}

// A listening socket at the slot's door, or -1 with errno set.
int listen_at(const pipe_address& address, std::uint32_t index)
{
    return socket_file(SOCK_STREAM, address, index, pipe_address::slot_file::door,
                       [](int door) { return listen(door, door_backlog) == 0; });
}

// The presence of a slot, held by a datagram socket that takes nothing in:
// a client only connects to it to learn that the slot holds an instance.
// -1 with errno set when the slot is held or no socket can be had.
int hold_presence(const pipe_address& address, std::uint32_t index)
{
    return socket_file(SOCK_DGRAM, address, index, pipe_address::slot_file::presence,
                       [](int presence) { return shutdown(presence, SHUT_RD) == 0; });
}

// The first slot that `held` leaves free, or PIPE_MAX_INSTANCES.
std::uint32_t first_free(const pipe_directory::slots& held)
{
    std::uint32_t index = 0;
    while (index < PIPE_MAX_INSTANCES && held[index])
        ++index;
    return index;
}

}  // namespace

std::shared_ptr<pipe_instance> pipe_instance::create(const pipe_address& address, pipe_instance_kind kind)
{
    auto directory = pipe_directory::lock_to_create(address);
    if (!directory) {
        set_last_error(create_error(errno));
        return nullptr;
    }
    const auto held = directory->held_slots();
    if (!held) {
        set_last_error(create_error(errno));
        directory->remove_if_empty();
        return nullptr;
    }
    if (kind == pipe_instance_kind::first && held->any()) {
        directory->publish(held);
        set_last_error(os_error::access_denied);
        return nullptr;
    }
    const std::uint32_t index = first_free(*held);
    if (index == PIPE_MAX_INSTANCES) {
        directory->publish(held);
        set_last_error(os_error::pipe_busy);
        return nullptr;
    }
    const int presence = hold_presence(address, index);
    const int door = presence < 0 ? -1 : listen_at(address, index);
    if (door >= 0) {
        try {
            auto instance = std::make_shared<pipe_instance>(presence, door, address, index);
            auto with_instance = *held;
            directory->publish(with_instance.set(index));
            return instance;
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
        }
    }
    const int failure = errno;
    if (door >= 0)
        ::close(door);
    if (presence >= 0)
        ::close(presence);
    directory->clear_slot(index);
    directory->publish(held);
    directory->remove_if_empty();
    set_last_error(create_error(failure));
    return nullptr;
}

pipe_instance::pipe_instance(int presence, int door, const pipe_address& address, std::uint32_t index)
    : m_presence(presence), m_door(door), m_address(address), m_index(index)
{
}

pipe_instance::~pipe_instance()
{
    // An instance never closed: one that could not be served, or still open
    // when the process's objects are destroyed.
    release_slot();
    if (m_door.load() >= 0)
        ::close(m_door.load());
    if (m_presence >= 0)
        ::close(m_presence);
}

bool pipe_instance::open_door()
{
    const int door = listen_at(m_address, m_index);
    if (door < 0) {
        set_last_error(out_of_sockets(errno) ? os_error::not_enough_memory : os_error::pipe_busy);
        return false;
    }
    m_door.store(door);
    pipe_service::instance().poke();
    return true;
}

void pipe_instance::close_door()
{
    const int door = m_door.exchange(-1);
    if (door >= 0)
        ::close(door);
}

bool pipe_instance::client_waits() const
{
    pollfd waiting{m_door.load(), POLLIN, 0};
    return m_state == state::listening && waiting.fd >= 0 && poll(&waiting, 1, 0) > 0;
}

void pipe_instance::await_taking(std::unique_lock<std::mutex>& lock)
{
    // The kernel wakes the service thread for the client; only that thread
    // closes a door it may be waiting on, since its wait keeps the socket,
    // listening at the door's file, until it ends.
    m_changed.wait(lock, [this] { return !client_waits() || m_calls_cancelled; });
}

void pipe_instance::take_waiting_client()
{
    std::lock_guard lock(m_mutex);
    // The service's poll has just found the client at the door, and only the
    // service takes clients or closes a door that it polls: the client still
    // waits there while the instance listens.
    if (m_state != state::listening || m_door.load() < 0)
        return;
    const int door = m_door.load();
    // Once the door is shut, a connect to it is refused: nobody can come in
    // behind the client that is waiting, which is then taken.
    shutdown(door, SHUT_RD);
    hold_points::pass(hold_points::point::door_shut);
    const int client = accept4(door, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    close_door();
    if (client >= 0)
        m_channel = message_channel::open(client, message_channel::filled_by::service);
    if (m_channel == nullptr) {
        // The client, if one was taken, sees the end of its connection. The
        // instance listens again if it can; else a connect opens its door.
        if (!open_door())
            m_state = state::disconnected;
        m_changed.notify_all();
        return;
    }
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
    await_taking(lock);
    const bool came_before = m_state == state::connected;
    if (m_state == state::disconnected) {
        if (!open_door())
            return false;
        m_state = state::listening;
    }
    m_changed.wait(lock, [this] { return m_state != state::listening || m_calls_cancelled; });
    if (m_calls_cancelled) {
        set_last_error(os_error::operation_aborted);
        return false;
    }
    if (m_state != state::connected) {
        set_last_error(m_state == state::closed ? os_error::handles_closed : os_error::pipe_not_connected);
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
    await_taking(lock);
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

void pipe_instance::release_slot()
{
    if (m_slot_released.exchange(true))
        return;
    // The files go while the presence still holds the slot, under the
    // directory's lock, so that no other process of the account takes the
    // slot for a dead one and loses its files to this removal. They are
    // left behind only when the directory cannot be had, for the next
    // create to remove.
    if (auto directory = pipe_directory::lock_existing(m_address)) {
        directory->clear_slot(m_index);
        directory->publish(directory->held_slots());
        directory->remove_if_empty();
    }
}

void pipe_instance::forget_in_forked_child()
{
    m_slot_released.store(true);  // the parent's
    const int door = m_door.exchange(-1);
    if (door >= 0)
        ::close(door);
    if (m_presence >= 0)
        ::close(m_presence);
    m_presence = -1;
    if (m_channel != nullptr)
        m_channel->forget_in_forked_child();
}

void pipe_instance::close()
{
    std::unique_lock lock(m_mutex);
    m_state = state::closed;
    const auto channel = std::move(m_channel);
    m_changed.notify_all();
    lock.unlock();

    // Once the slot's files are gone, clients find no instance here.
    release_slot();
    // Once the service has let go of the door, closing it refuses every
    // client that came before. A client waiting at the door sees the end of
    // its connection.
    if (channel != nullptr)
        pipe_service::instance().unserve(channel.get());
    pipe_service::instance().remove(this);
    lock.lock();
    close_door();
    lock.unlock();
    ::close(m_presence);
    m_presence = -1;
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
    std::unique_lock lock(m_mutex);
    await_taking(lock);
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
