#include "platform/posix/pipe_name_case.h"

#include "platform/platform.h"

#include <cstdint>

#include <locale.h>
#include <wctype.h>

namespace vo::platform::posix {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The locale whose character classes hold the upper case of every letter,
// whatever locale the host has set. Without it (a system that lacks the
// C.UTF-8 locale) only ASCII letters are folded.
locale_t utf8_ctype()
{
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

// A letter is folded only to an upper case whose lower case is that letter
// again, as Win32's table folds (checked under Wine): dotless i, long s,
// micro and final sigma keep their own, and no letter beyond ASCII becomes
// an ASCII one.
std::uint32_t upper_case(std::uint32_t code_point)
{
    const locale_t locale = utf8_ctype();
    if (locale == static_cast<locale_t>(nullptr))
        return code_point;
    const auto upper = static_cast<std::uint32_t>(towupper_l(static_cast<wint_t>(code_point), locale));
    if (upper > 0xFFFF || (upper >= 0xD800 && upper <= 0xDFFF) ||
        static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(upper), locale)) != code_point)
        return code_point;
    return upper;
}

// The code point of a well-formed two- or three-byte sequence at the start of
// `text`, its length in `length`; 0 when there is none.
std::uint32_t decode_bmp(std::string_view text, std::size_t& length)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead >= 0xC2 && lead <= 0xDF && text.size() >= 2 && is_continuation(byte(1))) {
        length = 2;
        return (lead & 0x1Fu) << 6 | (byte(1) & 0x3Fu);
    }
    if (lead >= 0xE0 && lead <= 0xEF && text.size() >= 3 && is_continuation(byte(1)) && is_continuation(byte(2))) {
        const std::uint32_t code_point = (lead & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
        // Overlong forms and surrogates are malformed.
        if (code_point < 0x800 || (code_point >= 0xD800 && code_point <= 0xDFFF))
            return 0;
        length = 3;
        return code_point;
    }
    return 0;
}

}  // namespace

bool folded_name::next(char& byte)
{
    if (m_pending_at < m_pending_count) {
        byte = m_pending[m_pending_at++];
        return true;
    }
    if (m_rest.empty())
        return false;
    const char lead = m_rest.front();
    std::size_t length = 0;
    const std::uint32_t code_point = decode_bmp(m_rest, length);
    if (code_point == 0) {
        m_rest.remove_prefix(1);
        byte = lead >= 'a' && lead <= 'z' ? static_cast<char>(lead - 'a' + 'A') : lead;
        return true;
    }
    m_rest.remove_prefix(length);
    const std::uint32_t upper = upper_case(code_point);
    if (upper < 0x800) {
        byte = static_cast<char>(0xC0 | upper >> 6);
        m_pending[0] = static_cast<char>(0x80 | (upper & 0x3F));
        m_pending_count = 1;
    } else {
        byte = static_cast<char>(0xE0 | upper >> 12);
        m_pending[0] = static_cast<char>(0x80 | (upper >> 6 & 0x3F));
        m_pending[1] = static_cast<char>(0x80 | (upper & 0x3F));
        m_pending_count = 2;
    }
    m_pending_at = 0;
    return true;
}

std::string fold_case(std::string_view name)
{
    std::string folded;
    folded.reserve(name.size());
    folded_name reader(name);
    for (char byte = 0; reader.next(byte);)
        folded += byte;
    return folded;
}

}  // namespace vo::platform::posix

namespace vo::platform {

bool same_pipe_name(std::string_view first, std::string_view second)
{
    posix::folded_name one(first);
    posix::folded_name other(second);
    for (;;) {
        char a = 0;
        char b = 0;
        const bool more = one.next(a);
        if (more != other.next(b))
            return false;
        if (!more)
            return true;
        if (a != b)
            return false;
    }
}

}  // namespace vo::platform
