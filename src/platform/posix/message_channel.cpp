#include "platform/posix/message_channel.h"

#include "common/os_error.h"
#include "common/pipe_constants.h"
#include "platform/platform.h"
#include "platform/posix/pipe_service.h"
#include "platform/posix/resumed_calls.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace vo::platform::posix {

std::shared_ptr<message_channel> message_channel::open(int socket, filled_by filler)
{
    const int wake_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_event < 0) {
        ::close(socket);
        set_last_error(os_error::not_enough_memory);
        return nullptr;
    }
    // One region for the channel and its count. Constructing it cannot
    // fail, so a failed make_shared has not handed the descriptors over.
    std::shared_ptr<message_channel> channel;
    try {
        channel = std::make_shared<message_channel>(made_by_open{}, socket, wake_event, filler);
    } catch (const std::bad_alloc&) {
        ::close(socket);
        ::close(wake_event);
        set_last_error(os_error::not_enough_memory);
        return nullptr;
    }
    // A server end's store is made here, where a failure can still be told;
    // a client end makes its own once it reads.
    if (filler == filled_by::service && !channel->m_inbox.make_store()) {
        set_last_error(os_error::not_enough_memory);
        return nullptr;
    }
    return channel;
}

message_channel::message_channel(made_by_open, int socket, int wake_event, filled_by filler) noexcept
    : m_socket(socket), m_wake_event(wake_event), m_filler(filler)
{
}

message_channel::~message_channel()
{
    ::close(m_socket);
    ::close(m_wake_event);
}

void message_channel::forget_in_forked_child()
{
    if (m_forgotten)
        return;
    m_forgotten = true;
    ::close(m_socket);
    ::close(m_wake_event);
}

bool message_channel::wait_until_ready(short events, int timeout_ms) const
{
    // Counted before the test of m_ended, which `cancel_calls` sets before
    // it looks at the count: either this sees the end, or the end signals.
    m_pollers.fetch_add(1);
    if (!m_ended.load()) {
        pollfd waits[2] = {{m_socket, events, 0}, {m_wake_event, POLLIN, 0}};
        poll_resumed(waits, 2, timeout_ms);
    }
    m_pollers.fetch_sub(1);
    return !m_ended.load();
}

bool message_channel::not_ended() const
{
    if (!m_ended.load())
        return true;
    set_last_error(m_end_error.load());
    return false;
}

std::uint32_t message_channel::gone_error(bool writing) const
{
    if (m_farewell.load() == static_cast<std::uint32_t>(farewell::disconnected))
        return os_error::pipe_not_connected;
    return writing ? os_error::no_data : os_error::broken_pipe;
}

bool message_channel::inbox_wants_more() const
{
    if (m_ended.load() || m_peer_closed.load())
        return false;
    return m_inbox.wants_more();
}

void message_channel::update_wanting()
{
    // The service is poked only when the wish turns from false to true, as after a read that freed
    // room in a full inbox.
    const bool wants = inbox_wants_more();
    if (m_wants_data.exchange(wants) != wants && wants && m_filler == filled_by::service)
        pipe_service::instance().poke();
}

bool message_channel::take_arrivals(bool to_end_of_stream)
{
    if (!m_inbox.has_store() && !m_inbox.make_store()) {
        set_last_error(os_error::not_enough_memory);
        return false;
    }
    bool news = false;
    iovec vectors[2];
    while (inbox_wants_more()) {
        const std::size_t count = m_inbox.receive_vectors(vectors);
        if (count == 0)
            break;
        const std::size_t asked = vectors[0].iov_len + (count > 1 ? vectors[1].iov_len : 0);
        msghdr message{};
        message.msg_iov = vectors;
        message.msg_iovlen = count;
        const ssize_t received = resume_interrupted([&] { return recvmsg(m_socket, &message, MSG_DONTWAIT); });
        if (received > 0) {
            const bool listed = m_inbox.took(static_cast<std::size_t>(received));
            news = news || m_inbox.took_news();
            // A stream socket gives all that it holds, up to what was asked:
            // given less, it is empty now, and another read would only fail.
            if (listed && (to_end_of_stream || static_cast<std::size_t>(received) == asked))
                continue;
            if (listed)
                break;
            // No memory to list another message: the stream cannot go on.
            shutdown(m_socket, SHUT_RDWR);
        } else if (received < 0 && errno == EAGAIN) {
            break;
        }
        // The other end is gone (or the stream could not go on).
        m_inbox.end_of_stream();
        m_peer_closed.store(true);
        news = true;
        break;
    }
    m_farewell.store(m_inbox.farewell());
    update_wanting();
    if (news && m_filler == filled_by::service)
        m_arrived.notify_all();
    return not_ended();
}

template <class Ready>
bool message_channel::wait_for(std::unique_lock<std::mutex>& lock, Ready ready,
                               std::optional<std::chrono::steady_clock::time_point> until)
{
    for (;;) {
        if (taken_by_service(ready))
            return not_ended();
        if (!take_arrivals())
            return false;
        if (ready() || m_peer_closed.load())
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (until && now >= *until)
            return true;
        if (m_filler == filled_by::service) {
            if (until)
                m_arrived.wait_until(lock, *until);
            else
                m_arrived.wait(lock);
        } else {
            const auto left = until ? std::chrono::ceil<std::chrono::milliseconds>(*until - now).count() : -1;
            wait_until_ready(POLLIN, static_cast<int>(left));
        }
    }
}

void message_channel::take_arrivals_for_service(bool peer_hung_up)
{
    std::lock_guard lock(m_read_mutex);
    take_arrivals(peer_hung_up);
}

template <class Count>
bool message_channel::count_waiting(Count count, std::uint32_t& counted)
{
    announce_open();
    std::lock_guard lock(m_read_mutex);
    if (!take_arrivals())
        return false;
    if (m_inbox.empty() && m_peer_closed.load()) {
        set_last_error(gone_error(false));
        return false;
    }
    counted = static_cast<std::uint32_t>(std::min<std::uint64_t>(count(), UINT32_MAX));
    return true;
}

bool message_channel::peek(std::uint32_t& available)
{
    return count_waiting([this] { return m_inbox.waiting(); }, available);
}

bool message_channel::peek_message(std::uint32_t& left_in_message)
{
    return count_waiting([this] { return std::uint64_t{m_inbox.front_left()}; }, left_in_message);
}

bool message_channel::read(void* buffer, std::uint32_t size, std::uint32_t& bytes_read)
{
    announce_open();
    std::unique_lock lock(m_read_mutex);
    bytes_read = 0;
    return read_front(lock, buffer, size, bytes_read);
}

bool message_channel::read_if_waiting(void* buffer, std::uint32_t size, std::uint32_t& bytes_read)
{
    announce_open();
    std::unique_lock lock(m_read_mutex);
    bytes_read = 0;
    // A front message longer than the inbox is counted as waiting before any
    // of it has arrived: its writer is handing it over, so it is read as a
    // read of a counted message is, waiting for its bytes.
    const auto readable = [this] { return m_inbox.front_readable() || (!m_inbox.empty() && m_inbox.waiting() > 0); };
    if (!taken_by_service(readable) && !take_arrivals())
        return false;
    if (readable())
        return read_front(lock, buffer, size, bytes_read);
    set_last_error(m_inbox.empty() && m_peer_closed.load() ? gone_error(false) : os_error::no_data);
    return false;
}

bool message_channel::read_front(std::unique_lock<std::mutex>& lock, void* buffer, std::uint32_t size,
                                 std::uint32_t& bytes_read)
{
    // A message longer than the buffer is copied as it arrives, until the
    // read has what it asked for or the message has ended.
    for (;;) {
        if (!wait_for(lock, [this] { return m_inbox.front_readable(); }))
            return false;
        if (!m_inbox.front_readable()) {
            set_last_error(gone_error(false));  // the writer left in the middle of a message
            return false;
        }
        std::uint32_t part = 0;
        // A 25-byte message read with a 10-byte buffer gives 10 bytes and more_data, 10 and
        // more_data again, then 5 and success. An empty message succeeds with 0 bytes.
        const bool whole = m_inbox.read_front(static_cast<char*>(buffer) + bytes_read, size - bytes_read, part);
        bytes_read += part;
        update_wanting();
        if (whole)
            return true;
        if (bytes_read == size) {
            set_last_error(os_error::more_data);
            return false;
        }
    }
}

bool message_channel::write(const void* data, std::uint32_t size, std::uint32_t& bytes_written)
{
    return write_parts(data, size, nullptr, 0, bytes_written);
}

bool message_channel::write_parts(const void* head, std::uint32_t head_size, const void* body,
                                  std::uint32_t body_size, std::uint32_t& bytes_written)
{
    std::lock_guard lock(m_write_mutex);
    // The message, once it has arrived, shows the server that the open is complete.
    m_open_unannounced.store(false);
    bytes_written = 0;
    const std::uint32_t size = head_size + body_size;
    unsigned char header[frame_header_size];
    put_frame_header(header, frame_kind::data, size);
    // The frame header, then the message from where its parts are: one
    // system call, and no copy, for a message that the socket takes at once.
    iovec parts[3] = {{header, frame_header_size},
                      {const_cast<void*>(head), head_size},
                      {const_cast<void*>(body), body_size}};
    std::size_t sent_total = 0;
    const std::size_t frame_size = frame_header_size + size;
    while (sent_total < frame_size) {
        if (m_ended.load()) {
            m_write_torn = sent_total > 0;
            set_last_error(m_end_error.load());
            return false;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 3;
        const ssize_t sent =
            resume_interrupted([&] { return sendmsg(m_socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT); });
        if (sent >= 0) {
            sent_total += static_cast<std::size_t>(sent);
            auto unsent_skip = static_cast<std::size_t>(sent);
            for (auto& part : parts) {
                const std::size_t done = std::min(part.iov_len, unsent_skip);
                part.iov_base = static_cast<char*>(part.iov_base) + done;
                part.iov_len -= done;
                unsent_skip -= done;
            }
        } else if (errno == EAGAIN) {
            wait_until_ready(POLLOUT);
        } else {
            // The other end is gone: its farewell, if it sent one, says why.
            std::lock_guard read_lock(m_read_mutex);
            take_arrivals();
            set_last_error(gone_error(true));
            return false;
        }
    }
    bytes_written = size;
    return true;
}

void message_channel::announce_open()
{
    if (!m_open_unannounced.load())
        return;
    std::lock_guard lock(m_write_mutex);
    if (!m_open_unannounced.exchange(false))
        return;
    unsigned char frame[frame_header_size];
    put_frame_header(frame, frame_kind::opened, 0);
    // The first bytes on the socket always fit; a server end that is gone
    // already shows in the client's next call.
    [[maybe_unused]] const ssize_t sent =
        resume_interrupted([&] { return send(m_socket, frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

bool message_channel::wait_until_opened(std::chrono::steady_clock::time_point until)
{
    std::unique_lock lock(m_read_mutex);
    return wait_for(lock, [this] { return m_inbox.peer_opened(); }, until);
}

bool message_channel::peer_has_closed() const
{
    if (m_peer_closed.load())
        return true;
    pollfd state{m_socket, POLLRDHUP, 0};
    return poll_resumed(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLRDHUP)) != 0;
}

void message_channel::cancel_calls(std::uint32_t error)
{
    m_end_error.store(error);
    m_ended.store(true);
    m_wants_data.store(false);
    if (m_pollers.load() > 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t signalled =
            resume_interrupted([&] { return ::write(m_wake_event, &one, sizeof one); });
    }
    {
        // A reader between its test and its wait holds the lock: once we have
        // had it, the notification cannot be missed.
        std::lock_guard read_lock(m_read_mutex);
    }
    m_arrived.notify_all();
}

void message_channel::end(std::uint32_t waiting_error, std::optional<farewell> reason)
{
    cancel_calls(waiting_error);

    std::lock_guard lock(m_write_mutex);
    // Once the other end has closed, nobody is left to read a farewell.
    if (reason.has_value() && !m_write_torn && !m_peer_closed.load()) {
        unsigned char frame[frame_header_size];
        put_frame_header(frame, static_cast<frame_kind>(*reason), 0);
        // Never waits: if the other end's buffer is full it learns nothing
        // more than that the pipe is gone.
        [[maybe_unused]] const ssize_t sent =
            resume_interrupted([&] { return send(m_socket, frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT); });
    }
    shutdown(m_socket, SHUT_RDWR);
}

}  // namespace vo::platform::posix
