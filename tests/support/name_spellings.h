// Spellings of one pipe name that differ in case: the pipe namespace takes
// them for one pipe, on both systems.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace vo::test {

// `name` with the case of each ASCII letter swapped.
std::string swapped_ascii_case(const std::string& name);

// "ÄBC" and "äbc" in the narrow encoding of the system's pipe names (UTF-8
// on Linux, the file functions' code page on Windows); nothing when that
// code page has no such letters.
std::optional<std::pair<std::string, std::string>> letters_beyond_ascii();

}  // namespace vo::test
