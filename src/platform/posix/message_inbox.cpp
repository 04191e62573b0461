#include "platform/posix/message_inbox.h"

#include "common/little_endian.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vo::platform::posix {
void put_frame_header(unsigned char* out, frame_kind kind, std::uint32_t length)
{
    put_le32(out, static_cast<std::uint32_t>(kind));
    put_le32(out + 4, length);
}

message_inbox::message_inbox(std::uint32_t capacity)
    : m_capacity(capacity),
      m_most_messages(std::max<std::size_t>(1, capacity / frame_header_size))
{
}

bool message_inbox::make_store()
{
    m_store.reset(new (std::nothrow) char[m_capacity]);
    return m_store != nullptr;
}

std::size_t message_inbox::make_room(std::size_t bytes)
{
    // The unread bytes are moved to the front of the store only when that
    // gains more room than the end of the store has: each such move is a
    // copy of bytes that have been copied in already.
    const std::size_t at_end = m_capacity - m_end;
    if (at_end >= bytes || at_end >= m_begin)
        return std::min(at_end, bytes);
    const std::size_t unread = m_end - m_begin;
    std::memmove(m_store.get(), m_store.get() + m_begin, unread);
    m_begin = 0;
    m_end = unread;
    return bytes;
}

bool message_inbox::wants_more() const
{
    // Empty messages take no store bytes, so their count is limited too: 2 MiB allows 262144. A
    // message already arriving may still finish at that limit.
    return m_end - m_begin < m_capacity && (arriving() || m_count < m_most_messages);
}

bool message_inbox::front_streams() const { return m_count > 0 && front().length > m_capacity; }

std::size_t message_inbox::arriving_stored() const
{
    if (!arriving())
        return 0;
    // Only the front message has been read in part.
    return back().arrived - (m_count == 1 ? m_front_consumed : 0);
}

std::size_t message_inbox::receive_vectors(iovec (&vectors)[2])
{
    m_header_wanted = 0;
    if (!wants_more())
        return 0;
    const std::size_t room = m_capacity - (m_end - m_begin);
    std::size_t count = 0;
    std::size_t payload = room;
    if (arriving()) {
        payload = std::min<std::size_t>(back().length - back().arrived, room);
    } else {
        m_header_wanted = frame_header_size - m_header_filled;
        vectors[count++] = {m_header + m_header_filled, m_header_wanted};
        // The header part can begin one message, and every other one takes
        // a whole header of the store part: offered no more headers than
        // there are places left, the inbox never lists more than its most.
        payload = std::min(payload, (m_most_messages - m_count - 1) * frame_header_size);
    }
    if (payload > 0)
        payload = make_room(payload);
    if (payload > 0)
        vectors[count++] = {m_store.get() + m_end, payload};
    return count;
}

bool message_inbox::took(std::size_t received)
{
    m_news = false;
    // The rest lies in the store from where m_end is now: a disconnect frame
    // in the header part empties the store and moves m_end, not those bytes.
    std::size_t next = m_end;
    const std::size_t header_part = std::min(received, m_header_wanted);
    m_header_filled += header_part;
    if (m_header_filled == frame_header_size && !header_complete())
        return false;
    // The frame headers among the rest are taken out as the bytes of the
    // messages close up behind m_end.
    const std::size_t stop = next + (received - header_part);
    // Two data frames of 5 and 9 bytes received at once are 30 bytes: 8 go to m_header and 22 to
    // an empty store. The first 5 stay, the next 8 are copied out as a header, and the last 9 move
    // down to offset 5, leaving m_end at 14.
    while (next < stop) {
        if (arriving()) {
            message& arriving_message = back();
            const std::size_t part = std::min<std::size_t>(stop - next, arriving_message.length - arriving_message.arrived);
            if (next != m_end)
                std::memmove(m_store.get() + m_end, m_store.get() + next, part);
            m_end += part;
            next += part;
            arriving_message.arrived += static_cast<std::uint32_t>(part);
            // A front message longer than the capacity is read as it arrives.
            if (arriving_message.arrived == arriving_message.length || (m_count == 1 && front_streams()))
                m_news = m_peer_opened = true;
            continue;
        }
        const std::size_t part = std::min(stop - next, frame_header_size - m_header_filled);
        std::memcpy(m_header + m_header_filled, m_store.get() + next, part);
        m_header_filled += part;
        next += part;
        if (m_header_filled == frame_header_size && !header_complete())
            return false;
    }
    return true;
}

bool message_inbox::header_complete()
{
    m_header_filled = 0;
    const std::uint32_t kind = get_le32(m_header);
    const std::uint32_t length = get_le32(m_header + 4);
    switch (static_cast<frame_kind>(kind)) {
    case frame_kind::data:
        if (!push_message(length))
            return false;
        // An empty message is whole with its header; the loop in took never sees payload for it.
        if (length == 0)
            m_news = m_peer_opened = true;
        return true;
    case frame_kind::opened:
        m_news = m_peer_opened = true;
        return true;
    case frame_kind::disconnected:
        // A disconnect throws away what the reader had not taken yet.
        clear();
        break;
    case frame_kind::closed:
        // Unlike a disconnect, a close leaves the messages that arrived readable.
        break;
    }
    m_farewell = kind;
    m_news = true;
    return true;
}

bool message_inbox::push_message(std::uint32_t length)
{
    if (m_count == m_ring_size) {
        std::vector<message> larger;
        try {
            larger.resize(m_ring_size * 2);
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (std::size_t i = 0; i < m_count; ++i)
            larger[i] = m_ring[(m_head + i) & (m_ring_size - 1)];
        m_larger_ring.swap(larger);
        m_ring = m_larger_ring.data();
        m_ring_size = m_larger_ring.size();
        m_head = 0;
    }
    m_ring[(m_head + m_count) & (m_ring_size - 1)] = {length, 0};
    ++m_count;
    return true;
}

void message_inbox::pop_front()
{
    m_head = (m_head + 1) & (m_ring_size - 1);
    --m_count;
    m_front_consumed = 0;
    if (m_count == 0)
        m_begin = m_end = 0;
}

void message_inbox::clear()
{
    m_count = 0;
    m_head = 0;
    m_front_consumed = 0;
    m_begin = m_end = 0;
}

void message_inbox::end_of_stream()
{
    if (arriving()) {
        // A message cut short can never be completed, so its unread bytes leave the tail; whole
        // messages before it stay readable.
        m_end -= arriving_stored();
        if (--m_count == 0)
            clear();
    }
    m_header_filled = 0;
    m_peer_opened = true;
}

std::uint64_t message_inbox::waiting() const
{
    if (m_count == 1 && front_streams())
        return front().length - m_front_consumed;
    // Whole messages of 5 and 9 bytes with 4 bytes of a third give 18 - 4 = 14.
    return m_end - m_begin - arriving_stored();
}

std::uint32_t message_inbox::front_left() const { return m_count > 0 ? front().length - m_front_consumed : 0; }

bool message_inbox::front_arrived() const { return m_count > 0 && front().arrived == front().length; }

bool message_inbox::front_readable() const
{
    return front_arrived() || (front_streams() && front().arrived > m_front_consumed);
}

bool message_inbox::read_front(void* buffer, std::uint32_t size, std::uint32_t& bytes_read)
{
    message& message = front();
    const std::uint32_t part = std::min(size, message.arrived - m_front_consumed);
    if (part > 0)
        std::memcpy(buffer, m_store.get() + m_begin, part);
    m_begin += part;
    m_front_consumed += part;
    bytes_read = part;
    // Compared with the full length, not with what has arrived, so a message read while arriving
    // stays at the front until its last byte is taken.
    if (m_front_consumed < message.length)
        return false;
    pop_front();
    return true;
}

}  // namespace vo::platform::posix
