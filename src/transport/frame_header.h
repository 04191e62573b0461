// The 20-byte header in front of every chunk of a message longer than one
// pipe message; all fields unsigned 32-bit little-endian.
#pragma once

#include "common/pipe_constants.h"

#include <cstdint>

namespace vo {

struct PIPE_FRAME_HEADER {
    std::uint32_t dwMagic;     // PIPE_FRAME_MAGIC
    std::uint32_t dwTotalLen;  // length of the whole message
    std::uint32_t dwOffset;    // where this chunk's payload goes in it
    std::uint32_t dwChunkLen;  // payload bytes in this chunk
    std::uint32_t dwReserved;  // always 0, ignored by receivers
};

void write_frame_header(const PIPE_FRAME_HEADER& header, std::uint8_t* out);
PIPE_FRAME_HEADER read_frame_header(const std::uint8_t* in);

// What a receiver takes for a chunk: a pipe message longer than the header
// that begins with the frame magic.
bool is_chunk(const std::uint8_t* read, std::uint32_t length);

}  // namespace vo
