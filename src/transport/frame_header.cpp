/*
 * Converts a chunk header to and from its wire bytes, five little-endian fields at offsets 0, 4,
 * 8, 12 and 16.
 */
#include "transport/frame_header.h"

#include "common/little_endian.h"

namespace vo {
void write_frame_header(const PIPE_FRAME_HEADER& header, std::uint8_t* out)
{
    put_le32(out, header.dwMagic);
    put_le32(out + 4, header.dwTotalLen);
    put_le32(out + 8, header.dwOffset);
    put_le32(out + 12, header.dwChunkLen);
    put_le32(out + 16, header.dwReserved);
}

PIPE_FRAME_HEADER read_frame_header(const std::uint8_t* in)
{
    return {get_le32(in), get_le32(in + 4), get_le32(in + 8), get_le32(in + 12), get_le32(in + 16)};
}

bool is_chunk(const std::uint8_t* read, std::uint32_t length)
{
    // The length test comes first, so the magic is read only when four bytes are there.
    return length > PIPE_FRAME_HEADER_SIZE && get_le32(read) == PIPE_FRAME_MAGIC;
}

}  // namespace vo
