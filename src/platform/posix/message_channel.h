// One end of a connected pipe: messages over a Unix-domain stream socket.
//
// Every message travels as an 8-byte frame header (kind, length) and its
// bytes. A server end that disconnects or closes first sends a farewell frame,
// so that the client's next call fails with the error that Win32 gives for
// that case. What arrives is taken into an inbox of one pipe buffer (2 MiB).
// A server end's inbox is filled by its process's pipe service as bytes
// arrive, so that, as on Win32, a client's write completes at once while it
// fits and waits only once the server has fallen that far behind. A client
// end's inbox is filled by its own calls, since a client process runs no
// thread of ours.
#pragma once

#include "platform/posix/message_inbox.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace vo::platform::posix {

class message_channel {
public:
    enum class farewell : std::uint32_t {
        disconnected = static_cast<std::uint32_t>(frame_kind::disconnected),
        closed = static_cast<std::uint32_t>(frame_kind::closed),
    };

    enum class filled_by { service, reader };

    // Takes over a connected non-blocking stream socket; null (error set)
    // when the channel cannot be made, the socket then closed.
    static std::shared_ptr<message_channel> open(int socket, filled_by filler);

    // For `open` only, which makes the channel and its count in one piece.
    class made_by_open {
        friend class message_channel;
        made_by_open() = default;
    };
    message_channel(made_by_open, int socket, int wake_event, filled_by filler) noexcept;
    ~message_channel();
    message_channel(const message_channel&) = delete;
    message_channel& operator=(const message_channel&) = delete;

    // Counts the bytes of the messages that have arrived whole: a message
    // still on its way cannot be read without waiting, so it is not counted,
    // except one longer than the buffer, which is counted whole, as Win32
    // counts what a waiting writer has handed over.
    bool peek(std::uint32_t& available);
    // Counts what is left of the front message, arrived or not.
    bool peek_message(std::uint32_t& left_in_message);
    bool read(void* buffer, std::uint32_t size, std::uint32_t& bytes_read);
    // Reads only a message that can be read now or is counted as waiting (one
    // longer than the inbox); fails with 232 otherwise.
    bool read_if_waiting(void* buffer, std::uint32_t size, std::uint32_t& bytes_read);
    bool write(const void* data, std::uint32_t size, std::uint32_t& bytes_written);
    // Writes `head` and `body` as one message, gathered from where they are;
    // their sizes add up to at most 0xFFFFFFFF.
    bool write_parts(const void* head, std::uint32_t head_size, const void* body, std::uint32_t body_size,
                     std::uint32_t& bytes_written);

    // True once the other end has closed its socket.
    bool peer_has_closed() const;

    // A client end's open is complete: its first call shows that to the
    // server end, a write by its message, a read or peek by an opened frame.
    void announce_open_with_first_call() { m_open_unannounced.store(true); }
    // Waits until the client showed that its open is complete (or left), but
    // not past `until`; false (error set) when the channel is ended meanwhile.
    bool wait_until_opened(std::chrono::steady_clock::time_point until);

    // For the pipe service: the socket, whether the inbox wants more now, and
    // taking in what has arrived.
    int socket() const { return m_socket; }
    bool wants_data() const { return m_wants_data.load(); }
    // `peer_hung_up`: the poll saw the other end hang up, so the stream is
    // read on to its end; otherwise a read that is given less than it asked
    // for ends the take, since the socket is empty then and the poll tells
    // when more comes.
    void take_arrivals_for_service(bool peer_hung_up);

    // Ends the connection from this side: calls that wait on it return with
    // `waiting_error`, the other end is told `reason` if there is one and sees
    // the end of the stream.
    void end(std::uint32_t waiting_error, std::optional<farewell> reason);

    // In a forked child: closes the socket and the wake event in this
    // process only, once however often it is called. The channel is never
    // used or destroyed afterwards.
    void forget_in_forked_child();

    // Ends the calls that wait on the channel, and fails every later one,
    // with `error`; the other end is told nothing.
    void cancel_calls(std::uint32_t error);

private:
    // The count that `count` makes of the inbox once it has taken what has
    // arrived; fails as a peek does.
    template <class Count>
    bool count_waiting(Count count, std::uint32_t& counted);

    // The following need m_read_mutex.
    // Takes what has arrived, without waiting, while the inbox wants more:
    // until a read is given less than it asked for (the socket is empty
    // then), or with `to_end_of_stream` until the socket has nothing more.
    // False (error set) when the channel has been ended.
    bool take_arrivals(bool to_end_of_stream = false);
    // False (error set) when the channel has been ended.
    bool not_ended() const;
    // Whether the service has taken in what the reader waits for already: a
    // server end's inbox holds all that the service has taken from the
    // socket, so that only a reader that finds nothing there asks the socket.
    template <class Ready>
    bool taken_by_service(Ready ready) const { return m_filler == filled_by::service && ready(); }
    // Waits until `ready` holds or the stream has ended; false (error set)
    // when the channel is ended meanwhile.
    template <class Ready>
    bool wait_for(std::unique_lock<std::mutex>& lock, Ready ready,
                  std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
    bool inbox_wants_more() const;
    // Reads the message at the front once it can be read, waiting for the
    // rest of one longer than the buffer while the read has room for it.
    bool read_front(std::unique_lock<std::mutex>& lock, void* buffer, std::uint32_t size, std::uint32_t& bytes_read);
    void update_wanting();

    // Waits for `events` on the socket or the end of the channel, at most
    // `timeout_ms` (-1: no limit).
    bool wait_until_ready(short events, int timeout_ms = -1) const;
    void announce_open();

    // The error of a call that finds the other end gone.
    std::uint32_t gone_error(bool writing) const;

    const int m_socket;
    const int m_wake_event;  // signalled by `end`, wakes every wait
    const filled_by m_filler;
    bool m_forgotten = false;  // set in a forked child, which has one thread
    std::atomic<bool> m_ended{false};
    // Threads in wait_until_ready: `cancel_calls` signals the wake event only
    // when one may be waiting on it.
    mutable std::atomic<std::uint32_t> m_pollers{0};
    std::atomic<std::uint32_t> m_end_error{0};

    std::mutex m_read_mutex;  // the inbox and what the stream said
    message_inbox m_inbox;
    std::atomic<bool> m_peer_closed{false};
    std::atomic<std::uint32_t> m_farewell{0};
    // Signalled when a take brought what a reader may wait for: a whole
    // message, a farewell, an opened frame or the end of the stream.
    std::condition_variable m_arrived;
    std::atomic<bool> m_wants_data{true};

    std::mutex m_write_mutex;  // keeps frames whole; taken before m_read_mutex
    bool m_write_torn = false;  // a frame was cut: no farewell can follow it
    std::atomic<bool> m_open_unannounced{false};
};

}  // namespace vo::platform::posix
