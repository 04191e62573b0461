/*
 * Builds and checks test messages whose whole content can be computed again from the seed and the
 * identity. make_message writes the header and, past 24 bytes, fills up from body_stream, while
 * message_key gives just the header part. message_intact reads sender and sequence out of the
 * received bytes and regenerates the rest to compare. Both directions share message_tag, and the
 * offsets in message_intact must follow the field order in full_header.
 */
#include "stress/stress_message.h"

#include <algorithm>

namespace vo::stress {
namespace {

// Sender and sequence fill separate halves of the word, so 1 and 2 pack to 0x0000000100000002. As
// mix64 maps distinct values to distinct results, no two such pairs share a tag under one seed.
std::uint64_t message_tag(std::uint64_t seed, std::uint32_t sender, std::uint32_t sequence)
{
    return mix64(seed ^ mix64((std::uint64_t{sender} << 32) | sequence));
}

void put_le(std::string& bytes, std::uint64_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes.push_back(static_cast<char>(value >> (8 * i)));
}

std::uint64_t get_le(const unsigned char* bytes, int size)
{
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

std::string full_header(std::uint64_t seed, const message_id& id)
{
    std::string header;
    header.reserve(header_size);
    put_le(header, message_tag(seed, id.sender, id.sequence), 8);
    put_le(header, id.sender, 4);
    put_le(header, id.sequence, 4);
    put_le(header, id.length, 4);
    put_le(header, id.server, 4);
    return header;
}

// The body: eight bytes of splitmix64 output at a time, from the tag.
class body_stream {
public:
    explicit body_stream(std::uint64_t tag) : m_state(tag) {}

    unsigned char next()
    {
        // The state advances before it is mixed, and each word is handed out lowest byte first.
        if (m_left == 0) {
            m_state += 0x9E3779B97F4A7C15ULL;
            m_word = mix64(m_state);
            m_left = 8;
        }
        --m_left;
        const auto byte = static_cast<unsigned char>(m_word);
        m_word >>= 8;
        return byte;
    }

private:
    std::uint64_t m_state;
    std::uint64_t m_word = 0;
    int m_left = 0;
};

}  // namespace

std::uint64_t mix64(std::uint64_t value)
{
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
    return value ^ (value >> 31);
}

std::string make_message(std::uint64_t seed, const message_id& id)
{
    std::string bytes = full_header(seed, id);
    if (id.length <= header_size) {
        bytes.resize(id.length);
        return bytes;
    }
    bytes.reserve(id.length);
    body_stream body(message_tag(seed, id.sender, id.sequence));
    while (bytes.size() < id.length)
        bytes.push_back(static_cast<char>(body.next()));
    return bytes;
}

std::string message_key(std::uint64_t seed, const message_id& id)
{
    std::string key = full_header(seed, id);
    // With length 10 the key is the 8 tag bytes and the low 2 bytes of the sender.
    key.resize(std::min<std::size_t>(id.length, header_size));
    return key;
}

bool message_intact(std::uint64_t seed, const unsigned char* data, std::size_t length, std::uint32_t server)
{
    if (length < header_size)
        return true;
    const auto sender = static_cast<std::uint32_t>(get_le(data + 8, 4));
    const auto sequence = static_cast<std::uint32_t>(get_le(data + 12, 4));
    const std::uint64_t tag = message_tag(seed, sender, sequence);
    if (get_le(data, 8) != tag || get_le(data + 16, 4) != length || get_le(data + 20, 4) != server)
        return false;
    body_stream body(tag);
    for (std::size_t i = header_size; i < length; ++i)
        if (data[i] != body.next())
            return false;
    return true;
}

}  // namespace vo::stress
