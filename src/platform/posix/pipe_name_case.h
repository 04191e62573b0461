// The case of a pipe name, folded as Win32 folds it: Win32 compares pipe
// names without regard to the case of any letter, so the emulation gives
// every spelling of a name one address, and the registry one server.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vo::platform::posix {

// The bytes of a name with the case of its letters folded to upper case, one
// after another, without allocating. A name is read as UTF-8, the narrow
// encoding of Linux: ASCII letters fold as ever; a well-formed sequence of a
// code point of the Basic Multilingual Plane gives the sequence of that
// code point's simple upper case (as the C library's C.UTF-8 locale has it)
// when that upper case has the code point as its lower case; every other
// byte (malformed UTF-8, code points above U+FFFF) is given unchanged.
// Win32 folds UTF-16 code units one by one with a table of that kind, which
// leaves code points above U+FFFF alone.
class folded_name {
public:
    explicit folded_name(std::string_view name) : m_rest(name) {}

    // The next byte; false at the end of the name.
    bool next(char& byte);

private:
    std::string_view m_rest;
    char m_pending[2] = {};
    std::size_t m_pending_count = 0;
    std::size_t m_pending_at = 0;
};

// The whole folded name.
std::string fold_case(std::string_view name);

}  // namespace vo::platform::posix
