/*
 * Computes SHA-256 over bytes fed singly: `add` gathers them into a 64-byte block and folds each
 * full block into the eight-word state, and `finish` pads through the same `add` before reading
 * the state out. The padding alters the state, so a hash object yields one digest.
 */
#include "platform/posix/sha256.h"

#include <cstddef>

namespace vo::platform::posix {
namespace {

constexpr std::uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// `bits` must lie in 1 to 31: 0 would shift by 32, which is undefined.
constexpr std::uint32_t rotate_right(std::uint32_t value, int bits) { return value >> bits | value << (32 - bits); }

void compress(std::uint32_t (&state)[8], const std::uint8_t* block)
{
    std::uint32_t schedule[64];
    // Big-endian whatever the host's order: bytes 61 62 63 80 (hex) give 0x61626380.
    for (int i = 0; i < 16; ++i)
        schedule[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
                      std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 =
            rotate_right(schedule[i - 15], 7) ^ rotate_right(schedule[i - 15], 18) ^ (schedule[i - 15] >> 3);
        const std::uint32_t s1 =
            rotate_right(schedule[i - 2], 17) ^ rotate_right(schedule[i - 2], 19) ^ (schedule[i - 2] >> 10);
        schedule[i] = schedule[i - 16] + s0 + schedule[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t t1 = h + (rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25)) +
                                 ((e & f) ^ (~e & g)) + round_constants[i] + schedule[i];
        const std::uint32_t t2 =
            (rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // Moved from h downwards, so that each takes its neighbour's old value.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Added to the state the block started from, modulo 2^32, which chains the blocks.
    const std::uint32_t results[8] = {a, b, c, d, e, f, g, h};
    for (int i = 0; i < 8; ++i)
        state[i] += results[i];
}

}  // namespace

void sha256_hash::add(std::uint8_t byte)
{
    m_block[m_filled++] = byte;
    ++m_length;
    if (m_filled == sizeof m_block) {
        compress(m_state, m_block);
        m_filled = 0;
    }
}

std::array<std::uint8_t, 32> sha256_hash::finish()
{
    // The rest, the bit 1, zeros and the length in bits end the last block.
    const std::uint64_t bit_length = m_length * 8;
    // The length is taken before this, since `add` counts padding too. After 3 bytes, 0x80 and 52
    // zeros reach 56; after 60, the zeros complete this block and run on to 56 in another.
    add(0x80);
    while (m_filled != 56)
        add(0);
    // The eighth byte fills the block, so the last `compress` has run before the state is read.
    for (int i = 7; i >= 0; --i)
        add(static_cast<std::uint8_t>(bit_length >> (8 * i)));
    std::array<std::uint8_t, 32> digest;
    for (int i = 0; i < 32; ++i)
        digest[i] = static_cast<std::uint8_t>(m_state[i / 4] >> (24 - 8 * (i % 4)));
    return digest;
}

std::array<std::uint8_t, 32> sha256(std::string_view data)
{
    sha256_hash hash;
    for (const char byte : data)
        hash.add(static_cast<std::uint8_t>(byte));
    return hash.finish();
}

}  // namespace vo::platform::posix
