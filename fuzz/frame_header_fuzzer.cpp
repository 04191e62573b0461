// The chunk header both ways: 20 bytes read and written back are the same 20
// bytes, and five fields written and read back are the same fields; each
// checked against a little-endian encoding of its own. The first 20 bytes of
// the input are the wire bytes, the next 20 the fields (missing bytes are 0).
#include "little_endian.h"
#include "transport/frame_header.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using vo::PIPE_FRAME_HEADER;
using vo::fuzz::get_le32;
using vo::fuzz::header_size;
using vo::fuzz::put_le32;

std::array<std::uint32_t, 5> fields_of(const PIPE_FRAME_HEADER& header)
{
    return {header.dwMagic, header.dwTotalLen, header.dwOffset, header.dwChunkLen, header.dwReserved};
}

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "frame header: %s\n", what);
        std::abort();
    }
}

// Exactly 20 bytes on the heap, so that AddressSanitizer sees any access
// past the header.
std::unique_ptr<std::uint8_t[]> header_buffer() { return std::make_unique<std::uint8_t[]>(header_size); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::array<std::uint8_t, 2 * header_size> input{};
    std::copy_n(data, std::min(size, input.size()), input.begin());

    // Wire bytes to fields and back.
    const auto wire = header_buffer();
    std::copy_n(input.begin(), header_size, wire.get());
    const PIPE_FRAME_HEADER read = vo::read_frame_header(wire.get());
    const std::array<std::uint32_t, 5> read_fields = fields_of(read);
    for (std::size_t i = 0; i < read_fields.size(); ++i)
        check(read_fields[i] == get_le32(wire.get() + 4 * i), "a field is not the little-endian value of its bytes");
    const auto rewritten = header_buffer();
    vo::write_frame_header(read, rewritten.get());
    check(std::equal(wire.get(), wire.get() + header_size, rewritten.get()), "bytes read and written back differ");

    // Fields to wire bytes and back.
    std::array<std::uint32_t, 5> fields{};
    std::memcpy(fields.data(), input.data() + header_size, header_size);
    const PIPE_FRAME_HEADER header{fields[0], fields[1], fields[2], fields[3], fields[4]};
    const auto written = header_buffer();
    vo::write_frame_header(header, written.get());
    std::array<std::uint8_t, header_size> expected{};
    for (std::size_t i = 0; i < fields.size(); ++i)
        put_le32(expected.data() + 4 * i, fields[i]);
    check(std::equal(expected.begin(), expected.end(), written.get()), "the bytes written are not the fields");
    check(fields_of(vo::read_frame_header(written.get())) == fields, "fields written and read back differ");
    return 0;
}
