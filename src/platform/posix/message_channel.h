// One end of a connected pipe: messages over a Unix-domain stream socket.
//
// Every message travels as an 8-byte frame header (kind, length) and its
// bytes. A server end that disconnects or closes first sends a farewell frame,
// so that the client's next call fails with the error that Win32 gives for
// that case. What arrives is taken into an inbox of at most one pipe buffer
// (2 MiB) ahead of the reader, so that a writer blocks, as on Win32, once the
// reader has fallen that far behind.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vo::platform::posix {

class message_channel {
public:
    enum class farewell : std::uint32_t { disconnected = 1, closed = 2 };

    // Takes over a connected non-blocking stream socket; null (error set)
    // when the channel cannot be made, the socket then closed.
    static std::shared_ptr<message_channel> open(int socket);

    ~message_channel();
    message_channel(const message_channel&) = delete;
    message_channel& operator=(const message_channel&) = delete;

    bool peek(std::uint32_t& available);
    bool read(void* buffer, std::uint32_t size, std::uint32_t& bytes_read);
    bool write(const void* data, std::uint32_t size, std::uint32_t& bytes_written);

    // True once the other end has closed its socket.
    bool peer_has_closed() const;

    // Ends the connection from this side: calls that wait on it return with
    // `waiting_error`, the other end is told `reason` if there is one and sees
    // the end of the stream.
    void end(std::uint32_t waiting_error, std::optional<farewell> reason);

private:
    struct message {
        std::uint32_t length;
        std::vector<char> bytes;    // what has arrived of it
        std::uint32_t consumed = 0; // what reads have taken of it
        bool complete() const { return bytes.size() == length; }
    };

    message_channel(int socket, int wake_event);

    // Takes what has arrived, without waiting, until `enough` holds or nothing
    // more is there; with `wait`, waits for more until `enough` holds or the
    // stream ends. False (error set) when the channel was ended meanwhile.
    template <class Enough>
    bool pump(bool wait, Enough enough);
    void take(const char* data, std::size_t size);
    bool wait_until_ready(short events) const;

    // The error of a call that finds the other end gone.
    std::uint32_t gone_error(bool writing) const;

    const int m_socket;
    const int m_wake_event;  // signalled by `end`, wakes every wait
    std::atomic<bool> m_ended{false};
    std::atomic<std::uint32_t> m_end_error{0};

    std::mutex m_read_mutex;  // the inbox and what the stream said
    std::deque<message> m_inbox;
    std::uint64_t m_available = 0;
    unsigned char m_header[8];
    std::size_t m_header_filled = 0;
    bool m_in_message = false;
    std::atomic<bool> m_peer_closed{false};
    std::atomic<std::uint32_t> m_farewell{0};

    std::mutex m_write_mutex;  // keeps frames whole; taken before m_read_mutex
    bool m_write_torn = false;  // a frame was cut: no farewell can follow it
};

}  // namespace vo::platform::posix
