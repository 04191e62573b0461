#include "support/name_spellings.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vo::test {

std::string swapped_ascii_case(const std::string& name)
{
    std::string swapped = name;
    for (char& c : swapped) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return swapped;
}

#if defined(_WIN32)

namespace {

std::optional<std::string> narrow(const wchar_t* wide)
{
    const UINT code_page = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    char bytes[16] = {};
    BOOL defaulted = FALSE;
    const bool utf8 = code_page == CP_UTF8;
    const int written = WideCharToMultiByte(code_page, 0, wide, -1, bytes, sizeof bytes, nullptr,
                                            utf8 ? nullptr : &defaulted);
    if (written <= 0 || defaulted)
        return std::nullopt;
    return std::string(bytes);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> letters_beyond_ascii()
{
    const auto upper = narrow(L"\u00C4BC");
    const auto lower = narrow(L"\u00E4bc");
    if (!upper || !lower)
        return std::nullopt;
    return std::make_pair(*upper, *lower);
}

#else

std::optional<std::pair<std::string, std::string>> letters_beyond_ascii()
{
    return std::make_pair(std::string("\xC3\x84" "BC"), std::string("\xC3\xA4" "bc"));
}

#endif

}  // namespace vo::test
