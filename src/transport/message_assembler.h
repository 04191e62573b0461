// Puts messages back together from what a receiver reads, one read at a time.
//
// A read of more than 20 bytes that starts with the frame magic is a chunk;
// every other read is a whole message as it stands. A chunk is accepted when
// its length field matches what was read, it ends within its message, and it
// either starts a message (offset 0, total at least 1) or continues the one
// under assembly: the same total length, and an offset exactly where the bytes
// received so far end. So a completed message is always the payloads of its
// chunks, contiguous and in order, never a buffer with gaps nobody wrote. A
// message that has been completed is no longer under assembly: a stray chunk
// after it cannot make it complete a second time.
//
// A rejected chunk is dropped without being copied anywhere, and it also gives
// up the message under assembly: the chunks around it no longer belong
// together, and nothing built from them may be delivered. The receiver reads
// on, so the connection's later messages still arrive.
#pragma once

#include <cstdint>
#include <memory>

namespace vo {

class message_assembler {
public:
    enum class outcome { incomplete, complete, rejected };

    struct result {
        outcome kind;
        // For `complete`: the message, either the read itself or the
        // assembled message, valid until the next `take`.
        const std::uint8_t* data = nullptr;
        std::uint32_t length = 0;
        // Put together from chunks, rather than read whole.
        bool reassembled = false;
    };

    result take(const std::uint8_t* read, std::uint32_t length);

    // Gives up the message under assembly, if any, and releases its buffer:
    // a message never continues on another connection.
    void reset();

private:
    // The message under assembly, or the last one completed, kept until the
    // next chunk that starts a message.
    std::unique_ptr<std::uint8_t[]> m_buffer;
    std::uint32_t m_total = 0;
    std::uint32_t m_received = 0;
    bool m_assembling = false;
};

}  // namespace vo
