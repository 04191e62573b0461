// The start of a message, shown on one line.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace vo::tool {

// The first `limit` bytes as quoted text: printable ASCII as it is, quotes and
// backslashes escaped, every other byte as \xNN; "..." follows when bytes
// were left out.
std::string text_preview(std::span<const unsigned char> bytes, std::size_t limit);

// The first `limit` bytes in hex, separated by spaces; "..." follows when
// bytes were left out.
std::string hex_preview(std::span<const unsigned char> bytes, std::size_t limit);

}  // namespace vo::tool
