// What has arrived on one end of a pipe: the messages of the stream of
// frames, taken straight from the socket into one byte store, with a ring of
// their lengths beside it, so that taking in and reading allocate nothing.
// The store is one region, made for the connection and given back with it,
// so that nothing of it is held between connections; the ring's first places
// lie in the inbox itself, and only an inbox that lists more messages than
// they hold makes a larger ring.
//
// The inbox holds its capacity of unread bytes and never more, whatever
// length a frame declares; a pipe's inbox has one pipe buffer (2 MiB). A
// message longer than the capacity streams through: it can be read while it
// arrives, and the rest of it waits on the socket, which holds its writer,
// until reads have made room.
//
// It also lists at most one message for each frame header's worth of its
// capacity (262,144 for a pipe), so that its ring of lengths, 8 bytes a
// message, is never larger than its store. Empty messages take no bytes, and
// without this a writer of them would make the ring grow for as long as it
// writes; with it, such a writer waits on the socket too, once it has handed
// over a capacity's worth of headers.
#pragma once

#include "common/pipe_constants.h"

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vo::platform::posix {

// The kinds of frame on the socket; each frame is a header of 8 bytes (kind,
// length) and, for a data frame, that many bytes.
enum class frame_kind : std::uint32_t { data = 0, disconnected = 1, closed = 2, opened = 3 };

inline constexpr std::size_t frame_header_size = 8;

void put_frame_header(unsigned char* out, frame_kind kind, std::uint32_t length);

class message_inbox {
public:
    // Any capacity of at least one byte follows the same rules: the frame
    // reader's fuzzer makes small ones, whose bounds its inputs reach often.
    explicit message_inbox(std::uint32_t capacity = PIPE_BUFFER_SIZE);
    // The ring points into the inbox itself.
    message_inbox(const message_inbox&) = delete;
    message_inbox& operator=(const message_inbox&) = delete;

    // Makes the byte store; false when there is no memory for it.
    bool make_store();
    bool has_store() const { return m_store != nullptr; }

    // Whether the inbox takes more bytes now.
    bool wants_more() const;

    // Where the next bytes of the stream go: at most two vectors (the rest of
    // a frame header, then the store). Zero when the inbox takes nothing now.
    std::size_t receive_vectors(iovec (&vectors)[2]);
    // Takes the `received` bytes that arrived where `receive_vectors` said;
    // false when there was no memory to list another message.
    bool took(std::size_t received);

    // The other end is gone: a message it had not finished is lost.
    void end_of_stream();

    // Bytes of the messages that have arrived whole, and all that is left of
    // a front message longer than the capacity, arrived or not: what a writer
    // has handed to the pipe.
    std::uint64_t waiting() const;
    bool empty() const { return m_count == 0; }
    // Bytes held in the store: never more than the capacity.
    std::size_t held() const { return m_end - m_begin; }
    bool front_arrived() const;
    // What reads have still to take of the front message, arrived or not; 0
    // when none is listed.
    std::uint32_t front_left() const;
    // Whether the front message can be read now: it has arrived whole, or it
    // is longer than the capacity and some of it has arrived unread.
    bool front_readable() const;

    // Copies up to `size` bytes of the front message that have arrived; true
    // when the message has been read to its end.
    bool read_front(void* buffer, std::uint32_t size, std::uint32_t& bytes_read);

    // What the stream said besides messages.
    std::uint32_t farewell() const { return m_farewell; }
    bool peer_opened() const { return m_peer_opened; }
    // Whether the last `took` made a message whole or brought a farewell or
    // an opened frame: something that a waiting reader may want.
    bool took_news() const { return m_news; }

private:
    struct message {
        std::uint32_t length;
        std::uint32_t arrived;
    };
    static constexpr std::size_t first_ring_size = 16;

    message& front() { return m_ring[m_head]; }
    const message& front() const { return m_ring[m_head]; }
    message& back() { return m_ring[(m_head + m_count - 1) & (m_ring_size - 1)]; }
    const message& back() const { return m_ring[(m_head + m_count - 1) & (m_ring_size - 1)]; }
    bool arriving() const { return m_count > 0 && back().arrived < back().length; }
    // Bytes of the arriving message that lie in the store.
    std::size_t arriving_stored() const;
    bool front_streams() const;

    // Room in the store for up to `bytes` more at its end, which the caller
    // keeps within the capacity: how many it has made room for, at least one
    // while the store is not full.
    std::size_t make_room(std::size_t bytes);
    bool push_message(std::uint32_t length);
    void pop_front();
    void clear();
    // Acts on the frame header that has just been completed; false when
    // there was no memory to list its message.
    bool header_complete();

    const std::uint32_t m_capacity;
    const std::size_t m_most_messages;  // whole or arriving
    std::unique_ptr<char[]> m_store;
    std::size_t m_begin = 0;  // unread bytes of every message are [m_begin, m_end)
    std::size_t m_end = 0;

    // The ring of lengths, its size a power of two: the first places, or a
    // larger ring once more messages are listed than they hold.
    std::array<message, first_ring_size> m_first_ring{};
    std::vector<message> m_larger_ring;
    message* m_ring = m_first_ring.data();
    std::size_t m_ring_size = first_ring_size;
    std::size_t m_head = 0;
    std::size_t m_count = 0;
    std::uint32_t m_front_consumed = 0;  // what reads have taken of the front message

    unsigned char m_header[frame_header_size];
    std::size_t m_header_filled = 0;
    std::size_t m_header_wanted = 0;  // header bytes that the last receive_vectors offered

    std::uint32_t m_farewell = 0;
    bool m_peer_opened = false;
    bool m_news = false;
};

}  // namespace vo::platform::posix
