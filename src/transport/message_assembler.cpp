#include "transport/message_assembler.h"

#include "common/pipe_constants.h"
#include "transport/frame_header.h"

#include <cstring>
#include <new>

namespace vo {

message_assembler::result message_assembler::take(const std::uint8_t* read, std::uint32_t length)
{
    if (!is_chunk(read, length))
        return {outcome::complete, read, length};

    const PIPE_FRAME_HEADER header = read_frame_header(read);
    const bool fits = header.dwChunkLen == length - PIPE_FRAME_HEADER_SIZE &&
                      std::uint64_t{header.dwOffset} + header.dwChunkLen <= header.dwTotalLen;
    const bool starts = header.dwOffset == 0 && header.dwTotalLen >= 1;
    const bool continues = m_assembling && m_total == header.dwTotalLen && header.dwOffset == m_received;
    if (!fits || !(starts || continues)) {
        reset();
        return {outcome::rejected};
    }
    if (header.dwOffset == 0) {
        reset();
        try {
            m_buffer.reset(new std::uint8_t[header.dwTotalLen]);
        } catch (const std::bad_alloc&) {
            return {outcome::rejected};
        }
        m_total = header.dwTotalLen;
        m_assembling = true;
    }
    std::memcpy(m_buffer.get() + header.dwOffset, read + PIPE_FRAME_HEADER_SIZE, header.dwChunkLen);
    m_received = header.dwOffset + header.dwChunkLen;
    if (m_received < m_total)
        return {outcome::incomplete};
    // Complete: a later chunk that does not start a message has nothing to join.
    m_assembling = false;
    return {outcome::complete, m_buffer.get(), m_total, true};
}

void message_assembler::reset()
{
    m_buffer.reset();
    m_total = 0;
    m_received = 0;
    m_assembling = false;
}

}  // namespace vo
