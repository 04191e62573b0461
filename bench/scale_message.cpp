/*
 * Builds messages whose bytes all follow from sender, number and length, checks received ones
 * against the same formula, and turns sets of message numbers into hex text and back. Sender and
 * host need no shared copy of the data, but both must use the same byte_at and byte order.
 */
#include "scale_message.h"

#include <cstring>

namespace bench::scale {
namespace {

// 13 * index repeats modulo 256 after 256 bytes; index >> 8 makes the next block differ. Example:
// (1, 2, 300) gives 31 + 14 + 3900 + 1 = 3946, stored as 106.
std::uint8_t byte_at(std::uint32_t sender, std::uint32_t number, std::uint32_t index)
{
    return static_cast<std::uint8_t>(sender * 31u + number * 7u + index * 13u + (index >> 8));
}

}  // namespace

// `length` must be at least header_size, as the header is copied in regardless.
std::vector<std::uint8_t> make_message(std::uint32_t sender, std::uint32_t number, std::uint32_t length)
{
    std::vector<std::uint8_t> message(length);
    const std::uint32_t header[3] = {sender, number, length};
    std::memcpy(message.data(), header, sizeof header);
    for (std::uint32_t i = header_size; i < length; ++i)
        message[i] = byte_at(sender, number, i);
    return message;
}

// Writes `sender` and `number` only on success. The length in the header exposes a cut or joined
// delivery.
bool check_message(const void* data, std::uint32_t length, std::uint32_t& sender, std::uint32_t& number)
{
    if (length < header_size)
        return false;
    std::uint32_t header[3];
    std::memcpy(header, data, sizeof header);
    if (header[2] != length)
        return false;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::uint32_t i = header_size; i < length; ++i) {
        if (bytes[i] != byte_at(header[0], header[1], i))
            return false;
    }
    sender = header[0];
    number = header[1];
    return true;
}

// Lowest number in the lowest bit: "52" gives 0, 2 and 5. Other characters, capitals included,
// count as 0, and add() drops numbers beyond `size`.
number_set number_set::from_text(const std::string& text, std::uint32_t size)
{
    number_set set(size);
    for (std::size_t digit = 0; digit < text.size(); ++digit) {
        const char c = text[digit];
        const int value = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : 0);
        for (int bit = 0; bit < 4; ++bit) {
            if (value & (1 << bit))
                set.add(static_cast<std::uint32_t>(digit * 4 + static_cast<std::size_t>(bit)));
        }
    }
    return set;
}

std::string number_set::text() const
{
    std::string out;
    for (std::size_t first = 0; first < m_bits.size(); first += 4) {
        int value = 0;
        for (std::size_t bit = 0; bit < 4 && first + bit < m_bits.size(); ++bit)
            value |= m_bits[first + bit] ? 1 << bit : 0;
        out += "0123456789abcdef"[value];
    }
    // A set of size 0 still gives a digit, so the report field is never empty.
    return out.empty() ? "0" : out;
}

}  // namespace bench::scale
