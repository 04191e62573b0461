/*
 * Joins chunks into whole messages; a read that is no chunk passes through uncopied and leaves a
 * message under assembly untouched. A receiver either calls take, or runs its two steps itself:
 * payload_destination, then payload_arrived with the same header once the payload is in place. The
 * buffer, share, total and received count describe one message and are cleared together.
 */
#include "transport/message_assembler.h"

#include "common/pipe_constants.h"

#include <cstring>
#include <utility>

namespace vo {

message_assembler::result message_assembler::take(const std::uint8_t* read, std::uint32_t length)
{
    if (!is_chunk(read, length))
        return {outcome::complete, read, length};
    const PIPE_FRAME_HEADER header = read_frame_header(read);
    std::uint8_t* destination =
        header.dwChunkLen == length - PIPE_FRAME_HEADER_SIZE ? payload_destination(header) : nullptr;
    if (destination == nullptr) {
        reset();
        return {outcome::rejected};
    }
    std::memcpy(destination, read + PIPE_FRAME_HEADER_SIZE, header.dwChunkLen);
    return payload_arrived(header);
}

std::uint8_t* message_assembler::payload_destination(const PIPE_FRAME_HEADER& header)
{
    // Summed in 64 bits: in 32 bits, offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10 and
    // seem to fit.
    const bool fits = std::uint64_t{header.dwOffset} + header.dwChunkLen <= header.dwTotalLen;
    const bool starts = header.dwOffset == 0 && header.dwTotalLen >= 1;
    const bool continues = m_buffer != nullptr && m_total == header.dwTotalLen && header.dwOffset == m_received;
    if (!fits || !(starts || continues)) {
        reset();
        return nullptr;
    }
    if (starts) {
        // A first chunk drops any unfinished message, so its share is back before the new one is
        // taken.
        reset();
        assembly_cap::share share = m_cap->take(header.dwTotalLen);
        if (!share)
            return nullptr;
        m_buffer.reset(static_cast<std::uint8_t*>(memory::guarded_reserve(header.dwTotalLen)));
        if (m_buffer == nullptr)
            return nullptr;
        // Held locally until now, so that a failed reservation gives the share back on return.
        m_share = std::move(share);
        m_total = header.dwTotalLen;
    }
    if (!memory::guarded_commit(m_buffer.get(), header.dwOffset, header.dwChunkLen)) {
        reset();
        return nullptr;
    }
    return m_buffer.get() + header.dwOffset;
}

message_assembler::result message_assembler::payload_arrived(const PIPE_FRAME_HEADER& header)
{
    m_received = header.dwOffset + header.dwChunkLen;
    if (m_received < m_total)
        return {outcome::incomplete};
    // Complete: the message leaves the assembler, and a later chunk that does
    // not start a message has nothing to join.
    result completed{outcome::complete, m_buffer.get(), m_total, std::move(m_buffer)};
    // The buffer already belongs to the result, so this gives back only the share and clears the
    // counts.
    reset();
    return completed;
}

void message_assembler::reset()
{
    m_buffer.reset();
    m_share = {};
    m_total = 0;
    m_received = 0;
}

}  // namespace vo
