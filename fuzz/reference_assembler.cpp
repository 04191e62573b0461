/*
 * Judges each read against what earlier ones left: take() decodes the header, checks it against
 * the bytes held, then appends the payload or drops everything.
 */
#include "reference_assembler.h"

#include "little_endian.h"

namespace vo::fuzz {

bool reference_assembler::is_chunk(std::span<const std::uint8_t> read)
{
    return read.size() > header_size && get_le32(read.data()) == chunk_magic;
}

reference_assembler::answer reference_assembler::take(std::span<const std::uint8_t> read)
{
    // A whole read leaves a message under assembly untouched.
    if (!is_chunk(read))
        return answer::whole_read;

    // 64-bit fields keep the sum below from wrapping: offset 0xFFFFFFF0 plus length 48 is
    // 0x100000020, above a total of 64; in 32 bits it would be 0x20 and pass.
    const std::uint64_t total = get_le32(read.data() + 4);
    const std::uint64_t offset = get_le32(read.data() + 8);
    const std::uint64_t chunk_length = get_le32(read.data() + 12);
    const std::span<const std::uint8_t> payload = read.subspan(header_size);

    const bool well_formed = chunk_length == payload.size() && offset + chunk_length <= total;
    const bool starts = offset == 0 && total >= 1;
    const bool continues = m_assembling && total == m_total && offset == m_received.size();
    if (!well_formed || !(starts || continues)) {
        reset();
        return answer::rejected;
    }
    if (starts) {
        m_received.clear();
        m_total = static_cast<std::uint32_t>(total);
        m_assembling = true;
    }
    m_received.insert(m_received.end(), payload.begin(), payload.end());
    // The size never exceeds m_total, since accepted chunks end within it.
    if (m_received.size() < m_total)
        return answer::incomplete;
    // The bytes stay for message() until a new start or reset() clears them.
    m_assembling = false;
    return answer::reassembled;
}

void reference_assembler::reset()
{
    m_assembling = false;
    m_total = 0;
    m_received.clear();
}

}  // namespace vo::fuzz
