// Byte strings that tests send and expect on the wire.
#pragma once

#include "common/pipe_constants.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vo::test {

// The signals as they travel: their text and its NUL.
inline const std::string close_signal_bytes(PIPE_CLOSE_SIGNAL, sizeof PIPE_CLOSE_SIGNAL);
inline const std::string exit_signal_bytes(PIPE_EXIT_SIGNAL, sizeof PIPE_EXIT_SIGNAL);

// Bytes that differ from offset to offset, so that a shifted or repeated
// piece of a message shows.
inline std::string pattern(std::size_t length)
{
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return bytes;
}

// The fields of a chunk header as they go on the wire, each free to be wrong.
struct chunk_fields {
    std::uint32_t magic = PIPE_FRAME_MAGIC;
    std::uint32_t total = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t reserved = 0;
};

// A chunk as it travels: the 20-byte header, little-endian, and the payload.
inline std::string chunk(const chunk_fields& header, const std::string& payload)
{
    std::string bytes;
    for (const std::uint32_t field : {header.magic, header.total, header.offset, header.length, header.reserved})
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<char>(field >> (8 * i)));
    return bytes + payload;
}

// A well-formed chunk: its length field is the payload's length.
inline std::string chunk(std::uint32_t total, std::uint32_t offset, const std::string& payload)
{
    return chunk({PIPE_FRAME_MAGIC, total, offset, static_cast<std::uint32_t>(payload.size()), 0}, payload);
}

// The little-endian 32-bit value at `offset` of `bytes`.
inline std::uint32_t read_le32(const std::string& bytes, std::size_t offset)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

}  // namespace vo::test
