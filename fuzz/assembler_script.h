// The input of the message assembler's fuzzer: a script of reads and resets.
//
// Each operation is one byte followed by its arguments; multi-byte arguments
// are little-endian, and arguments past the end of the input read as zero.
// Bits 0-1 of the operation byte say what it does:
//   0  a raw read: a length byte, then that many bytes of the input
//   1  a chunk made from a few arguments, as bits 2-7 say:
//        bits 2-3  offset: 0 zero; 1 where the last chunk made ended; 2 that
//                  plus a signed byte; 3 a 32-bit argument
//        bits 4-5  total: 0 the last chunk's total; 1 a 16-bit argument;
//                  2 a 32-bit argument; 3 the last total plus a signed byte
//        bit 6     payload length: 0 the rest of the message, 1 a 16-bit
//                  argument; at most max_payload either way
//        bit 7     the chunk length field is off by a signed byte (0 is taken
//                  as 1); "the last chunk made" then skips this one
//      the arguments come in that order, then a byte for the reserved field;
//      the payload bytes follow from their place in the message
//   2  reset()
//   3  a raw read: a 16-bit length, then that many bytes
//
// Raw reads reach every corner of the format; made chunks let the fuzzer
// run through whole, gapped, overlapping or repeated chunk sequences with a
// few bytes of input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vo::fuzz::script {

enum operation : std::uint8_t { raw_read = 0, made_chunk = 1, reset = 2, long_raw_read = 3 };

enum offset_choice : std::uint8_t { offset_zero = 0, offset_next = 1, offset_next_plus = 2, offset_given = 3 };
enum total_choice : std::uint8_t { total_same = 0, total_given16 = 1, total_given32 = 2, total_same_plus = 3 };
inline constexpr std::uint8_t length_given = 0x40;
inline constexpr std::uint8_t length_field_off = 0x80;

constexpr std::uint8_t chunk_operation(offset_choice offset, total_choice total, std::uint8_t flags = 0)
{
    return static_cast<std::uint8_t>(made_chunk | offset << 2 | total << 4 | flags);
}

// Payload bytes of a made chunk at most: the assembler does the same for any
// size, and small chunks keep each run short.
inline constexpr std::uint32_t max_payload = 4 * 1024;

// A chunk that starts a message makes the assembler allocate its total, and
// under AddressSanitizer freeing that buffer costs a pass over its shadow:
// about a second for 4 GiB. Left alone, such starts took nearly all of the
// fuzzer's time (4 runs a second). So only one input in large_start_odds,
// picked by a hash of the whole input, may start one message of any total;
// in every other read that starts a message a total above cheap_total is
// folded to at most cheap_total.
inline constexpr std::uint32_t cheap_total = 16 * 1024;
inline constexpr std::uint32_t large_start_odds = 1 << 16;

bool allows_large_start(std::span<const std::uint8_t> input);

struct step {
    bool reset = false;
    std::span<const std::uint8_t> read;  // when not a reset
};

class reader {
public:
    explicit reader(std::span<const std::uint8_t> input)
        : m_input(input), m_large_start_left(allows_large_start(input))
    {
    }

    // The next step, or nothing at the end of the input. A read stays valid
    // until the next call.
    std::optional<step> next();

private:
    std::uint8_t byte();
    std::uint16_t u16();
    std::uint32_t u32();
    std::span<const std::uint8_t> bytes(std::size_t count);
    void make_chunk(std::uint8_t op);
    void keep_cheap();

    std::span<const std::uint8_t> m_input;
    std::vector<std::uint8_t> m_read;
    std::uint32_t m_last_total = 0;
    std::uint32_t m_last_end = 0;
    bool m_large_start_left;
};

}  // namespace vo::fuzz::script
