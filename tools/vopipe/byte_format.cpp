/*
 * Turns the start of a byte buffer into one line of printable ASCII, either quoted with escapes or
 * as hex pairs. Both forms cut the input to the limit first and then compare the full size with
 * it, so the dots appear only when bytes were dropped.
 */
#include "byte_format.h"

#include <algorithm>

namespace vo::tool {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_hex(std::string& out, unsigned char byte)
{
    out += hex_digits[byte >> 4];
    out += hex_digits[byte & 0xF];
}

std::span<const unsigned char> shown_part(std::span<const unsigned char> bytes, std::size_t limit)
{
    // first() must not be asked for more than the span holds, hence the smaller of the two sizes.
    return bytes.first(std::min(bytes.size(), limit));
}

}  // namespace

std::string text_preview(std::span<const unsigned char> bytes, std::size_t limit)
{
    std::string out = "\"";
    for (unsigned char byte : shown_part(bytes, limit)) {
        // Escaping the backslash too keeps a literal \x41 in the data apart from an escaped byte.
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += static_cast<char>(byte);
        } else {
            out += "\\x";
            append_hex(out, byte);
        }
    }
    out += '"';
    if (bytes.size() > limit)
        out += "...";
    return out;
}

std::string hex_preview(std::span<const unsigned char> bytes, std::size_t limit)
{
    std::string out;
    for (unsigned char byte : shown_part(bytes, limit)) {
        if (!out.empty())
            out += ' ';
        append_hex(out, byte);
    }
    if (bytes.size() > limit)
        out += " ...";
    return out;
}

}  // namespace vo::tool
