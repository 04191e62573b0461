// The messages of a flood: message `index` of `size` bytes starts with its
// index and goes on with bytes that depend on it, so that a message
// delivered twice, out of its place or mangled shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vo::test {

// Byte `i` of message `index`.
inline char flood_byte(std::uint32_t index, std::size_t i)
{
    return static_cast<char>(i < 4 ? index >> (8 * i) : (index * 31 + i) & 0xFF);
}

inline std::string flood_message(std::uint32_t index, std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = flood_byte(index, i);
    return bytes;
}

// The index of a flood message; `none` when `bytes` is too short for one.
inline constexpr std::uint32_t none = 0xFFFFFFFF;
inline std::uint32_t flood_index(const std::string& bytes)
{
    if (bytes.size() < 4)
        return none;
    std::uint32_t index = 0;
    for (std::size_t i = 0; i < 4; ++i)
        index |= std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << (8 * i);
    return index;
}

// Whether `length` bytes at `data` are message `index` of `size` bytes,
// checked in place, so that a host of large messages copies none.
inline bool is_flood_message(const char* data, std::size_t length, std::uint32_t index, std::size_t size)
{
    if (length != size)
        return false;
    for (std::size_t i = 0; i < size; ++i)
        if (data[i] != flood_byte(index, i))
            return false;
    return true;
}

}  // namespace vo::test
