#include "transport/frame_header.h"

namespace vo {
namespace {

void put_u32(std::uint8_t* out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* in)
{
    return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 | std::uint32_t{in[3]} << 24;
}

}  // namespace

void write_frame_header(const PIPE_FRAME_HEADER& header, std::uint8_t* out)
{
    put_u32(out, header.dwMagic);
    put_u32(out + 4, header.dwTotalLen);
    put_u32(out + 8, header.dwOffset);
    put_u32(out + 12, header.dwChunkLen);
    put_u32(out + 16, header.dwReserved);
}

PIPE_FRAME_HEADER read_frame_header(const std::uint8_t* in)
{
    return {get_u32(in), get_u32(in + 4), get_u32(in + 8), get_u32(in + 12), get_u32(in + 16)};
}

bool is_chunk(const std::uint8_t* read, std::uint32_t length)
{
    return length > PIPE_FRAME_HEADER_SIZE && get_u32(read) == PIPE_FRAME_MAGIC;
}

}  // namespace vo
