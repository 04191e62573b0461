// Little-endian 32-bit fields of the wire format, written out here on their
// own so that the fuzzers check the library's header code against something
// that does not share it.
#pragma once

#include <cstdint>

namespace vo::fuzz {

inline std::uint32_t get_le32(const std::uint8_t* in)
{
    return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 | std::uint32_t{in[3]} << 24;
}

inline void put_le32(std::uint8_t* out, std::uint32_t value)
{
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value >> 16);
    out[3] = static_cast<std::uint8_t>(value >> 24);
}

// The chunk header: magic, total length, offset, chunk length, reserved.
inline constexpr std::uint32_t header_size = 20;
inline constexpr std::uint32_t chunk_magic = 0xF1F2F3F4;

}  // namespace vo::fuzz
