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
// Nothing of a rejected chunk is ever delivered, and it also gives up the
// message under assembly: the chunks around it no longer belong together,
// and nothing built from them may be delivered. The receiver reads on, so
// the connection's later messages still arrive.
//
// Memory. The buffer of a message under assembly takes address space for the
// total that its first chunk declares, but memory only for the bytes that
// have arrived: each chunk commits the pages it is copied into. A total that
// cannot be reserved, or pages that cannot be committed, reject the chunk;
// so does a total that does not fit within the process's cap on what
// messages under assembly reserve (transport/assembly_cap.h). The buffer's
// share of the cap is given back as soon as the message is no longer under
// assembly: completed, given up, or its assembler gone. A completed
// message's buffer is handed to the caller, so the assembler holds nothing
// between messages.
#pragma once

#include "memory/guarded_bytes.h"
#include "transport/assembly_cap.h"
#include "transport/frame_header.h"

#include <cstdint>

namespace vo {

class message_assembler {
public:
    enum class outcome { incomplete, complete, rejected };

    struct result {
        outcome kind;
        // For `complete`: the message. A message read whole is the read
        // itself; one put together from chunks is in `assembled`, which
        // the caller now owns.
        const std::uint8_t* data = nullptr;
        std::uint32_t length = 0;
        memory::guarded_bytes assembled = nullptr;

        bool reassembled() const { return assembled != nullptr; }
    };

    // Reserves for its messages within `cap`.
    explicit message_assembler(assembly_cap& cap = assembly_cap::process()) : m_cap(&cap) {}

    result take(const std::uint8_t* read, std::uint32_t length);

    // The same in two steps, for a reader that reads a chunk's header before
    // its payload, so that the payload goes straight where it belongs. For a
    // header whose payload of dwChunkLen bytes would be accepted: where to
    // put it, in committed pages; otherwise null, and the chunk is rejected.
    std::uint8_t* payload_destination(const PIPE_FRAME_HEADER& header);
    // After the payload is at that destination.
    result payload_arrived(const PIPE_FRAME_HEADER& header);

    // Gives up the message under assembly, if any, and releases its buffer:
    // a message never continues on another connection.
    void reset();

    // The bytes that the message under assembly takes; 0 between messages.
    std::uint32_t assembling() const { return m_buffer != nullptr ? m_total : 0; }

private:
    // The message under assembly: a buffer from `guarded_reserve` of
    // m_total bytes, of which the first m_received have arrived, and the
    // share of the cap that it takes (declared first, so that the buffer is
    // released before the share is given back).
    assembly_cap* m_cap;
    assembly_cap::share m_share;
    memory::guarded_bytes m_buffer;
    std::uint32_t m_total = 0;
    std::uint32_t m_received = 0;
};

}  // namespace vo
