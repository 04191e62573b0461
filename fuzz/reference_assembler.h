// What the message assembler must answer to each read, worked out from the
// rules alone, so that the assembler's fuzzer can hold it to them:
//
// - a read of more than 20 bytes that starts with the chunk magic is a chunk;
//   any other read is a whole message, exactly as read;
// - a chunk is accepted when its length field is the number of payload bytes
//   read, it ends within its total (no 32-bit wrap), and it either starts a
//   message (offset 0, total at least 1, giving up the one under assembly) or
//   continues the message under assembly: same total, and an offset equal to
//   the bytes received so far;
// - a rejected chunk delivers nothing and gives up the message under assembly;
// - the chunk that reaches the total completes the message: the payloads of
//   its chunks in order; after that nothing is under assembly;
// - reset() gives up the message under assembly.
//
// It keeps only the payloads received, never a buffer of the declared total.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vo::fuzz {

class reference_assembler {
public:
    enum class answer { whole_read, incomplete, reassembled, rejected };

    // For `reassembled`, message() holds the completed message until the
    // next take().
    answer take(std::span<const std::uint8_t> read);
    void reset();

    const std::vector<std::uint8_t>& message() const { return m_received; }

    // True when `read` is a chunk rather than a whole message.
    static bool is_chunk(std::span<const std::uint8_t> read);

private:
    bool m_assembling = false;
    std::uint32_t m_total = 0;
    std::vector<std::uint8_t> m_received;
};

}  // namespace vo::fuzz
