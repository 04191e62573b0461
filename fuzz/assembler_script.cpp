#include "assembler_script.h"

#include "little_endian.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vo::fuzz::script {
namespace {

// Payload bytes follow their place in the message, so that a piece copied
// to the wrong place shows; they repeat every 256 bytes, so a made chunk
// copies them from here at its offset.
constexpr std::array<std::uint8_t, 256 + max_payload> payload_pattern = [] {
    std::array<std::uint8_t, 256 + max_payload> pattern{};
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return pattern;
}();

}  // namespace

bool allows_large_start(std::span<const std::uint8_t> input)
{
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (std::uint8_t b : input)
        hash = (hash ^ b) * 16777619u;
    return hash < 0xFFFFFFFFu / large_start_odds;  // the high bits, the best mixed
}

std::uint8_t reader::byte()
{
    if (m_input.empty())
        return 0;
    const std::uint8_t value = m_input.front();
    m_input = m_input.subspan(1);
    return value;
}

std::uint16_t reader::u16()
{
    const std::uint16_t low = byte();
    return static_cast<std::uint16_t>(low | byte() << 8);
}

std::uint32_t reader::u32()
{
    const std::uint32_t low = u16();
    return low | std::uint32_t{u16()} << 16;
}

std::span<const std::uint8_t> reader::bytes(std::size_t count)
{
    const std::span<const std::uint8_t> taken = m_input.first(std::min(count, m_input.size()));
    m_input = m_input.subspan(taken.size());
    return taken;
}

std::optional<step> reader::next()
{
    if (m_input.empty())
        return std::nullopt;
    const std::uint8_t op = byte();
    switch (op & 3) {
    case reset:
        return step{.reset = true};
    case made_chunk:
        make_chunk(op);
        break;
    default: {
        const std::span<const std::uint8_t> raw = bytes((op & 3) == long_raw_read ? u16() : byte());
        // A buffer of exactly the read's size, so that AddressSanitizer sees
        // any access past its end.
        m_read = std::vector<std::uint8_t>(raw.begin(), raw.end());
        break;
    }
    }
    keep_cheap();
    return step{.read = m_read};
}

void reader::make_chunk(std::uint8_t op)
{
    std::uint32_t offset = 0;
    switch (op >> 2 & 3) {
    case offset_zero: offset = 0; break;
    case offset_next: offset = m_last_end; break;
    case offset_next_plus: offset = m_last_end + static_cast<std::uint32_t>(static_cast<std::int8_t>(byte())); break;
    case offset_given: offset = u32(); break;
    }
    std::uint32_t total = 0;
    switch (op >> 4 & 3) {
    case total_same: total = m_last_total; break;
    case total_given16: total = u16(); break;
    case total_given32: total = u32(); break;
    case total_same_plus: total = m_last_total + static_cast<std::uint32_t>(static_cast<std::int8_t>(byte())); break;
    }
    std::uint32_t length = 0;
    if (op & length_given)
        length = u16() % (max_payload + 1);
    else
        length = offset <= total ? std::min(total - offset, max_payload) : 1;
    std::uint32_t length_field = length;
    if (op & length_field_off) {
        const auto off = static_cast<std::int8_t>(byte());
        length_field += static_cast<std::uint32_t>(off == 0 ? 1 : off);
    }
    const std::uint8_t reserved = byte();

    m_read = std::vector<std::uint8_t>(header_size + length);
    put_le32(m_read.data(), chunk_magic);
    put_le32(m_read.data() + 4, total);
    put_le32(m_read.data() + 8, offset);
    put_le32(m_read.data() + 12, length_field);
    put_le32(m_read.data() + 16, reserved * 0x9E3779B9u);
    std::memcpy(m_read.data() + header_size, payload_pattern.data() + offset % 256, length);
    // A chunk with a wrong length field is one to refuse in the middle of a
    // message: the next chunk made goes on from where the last good one ended.
    if (length_field == length) {
        m_last_total = total;
        m_last_end = offset + length;
    }
}

void reader::keep_cheap()
{
    const bool large_start = m_read.size() > header_size && get_le32(m_read.data()) == chunk_magic &&
                             get_le32(m_read.data() + 8) == 0 && get_le32(m_read.data() + 4) > cheap_total;
    if (!large_start)
        return;
    if (m_large_start_left) {
        m_large_start_left = false;
        return;
    }
    put_le32(m_read.data() + 4, 1 + get_le32(m_read.data() + 4) % cheap_total);
}

}  // namespace vo::fuzz::script
