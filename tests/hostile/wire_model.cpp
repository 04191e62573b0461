/*
 * Sorts each pipe message by its bytes and the state left by earlier ones. A message longer than a
 * frame header that starts with the magic is a chunk, which either extends the message under
 * assembly or makes the model drop it. Other messages are delivered whole unless they are empty or
 * exactly a signal. After the close signal nothing is read until end_connection resets the state.
 */
#include "hostile/wire_model.h"

#include "common/pipe_constants.h"
#include "support/test_bytes.h"

namespace vo::test {

namespace {

bool starts_with_magic(const std::string& bytes)
{
    return bytes.size() >= 4 && read_le32(bytes, 0) == PIPE_FRAME_MAGIC;
}

}  // namespace

bool wire_model::accepts(std::uint32_t total, std::uint32_t offset, std::uint32_t length,
                         std::size_t read_length) const
{
    // The caller has checked that the read is longer than the header, so the subtraction can't
    // wrap. The sum needs 64 bits: in 32 bits, offset 0xFFFFFFFE plus length 3 would wrap to 1 and
    // pass for a total of 5.
    if (length != read_length - PIPE_FRAME_HEADER_SIZE || std::uint64_t{offset} + length > total)
        return false;
    const bool starts = offset == 0 && total >= 1;
    const bool continues = m_assembling && total == m_total && offset == m_received.size();
    return starts || continues;
}

wire_model::effect wire_model::read(const std::string& bytes, std::string& delivered)
{
    if (m_closed)
        return effect::unread;
    if (bytes.empty())
        return effect::empty_skipped;

    if (bytes.size() > PIPE_FRAME_HEADER_SIZE && starts_with_magic(bytes)) {
        const std::uint32_t total = read_le32(bytes, 4);
        const std::uint32_t offset = read_le32(bytes, 8);
        const std::uint32_t length = read_le32(bytes, 12);
        if (!accepts(total, offset, length, bytes.size())) {
            give_up();
            return effect::chunk_rejected;
        }
        if (offset == 0) {
            m_received.clear();
            m_total = total;
            m_assembling = true;
        }
        m_received.append(bytes, PIPE_FRAME_HEADER_SIZE);
        if (m_received.size() < m_total)
            return effect::chunk_accepted;
        // m_total keeps its value, so this flag is what stops a further chunk from continuing the
        // finished message.
        m_assembling = false;
        delivered = std::move(m_received);
        m_received.clear();
        return effect::delivered_assembled;
    }

    if (bytes == close_signal_bytes) {
        m_closed = true;
        return effect::close_ended;
    }
    if (bytes == exit_signal_bytes)
        return effect::exit_dropped;
    delivered = bytes;
    return effect::delivered_whole;
}

bool wire_model::give_up()
{
    const bool was_assembling = m_assembling;
    m_assembling = false;
    m_total = 0;
    m_received.clear();
    return was_assembling;
}

bool wire_model::end_connection()
{
    m_closed = false;
    return give_up();
}

const char* effect_name(wire_model::effect effect)
{
    switch (effect) {
    case wire_model::effect::delivered_whole: return "delivered whole";
    case wire_model::effect::delivered_assembled: return "delivered assembled";
    case wire_model::effect::chunk_accepted: return "chunk accepted";
    case wire_model::effect::chunk_rejected: return "chunk rejected";
    case wire_model::effect::empty_skipped: return "empty skipped";
    case wire_model::effect::exit_dropped: return "exit signal dropped";
    case wire_model::effect::close_ended: return "close signal ended";
    case wire_model::effect::unread: return "unread after close";
    }
    // Reached only by a value that is no enumerator.
    return "?";
}

}  // namespace vo::test
