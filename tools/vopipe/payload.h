// The bytes that `send` and `demo` send.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vo::tool {

using byte_buffer = std::vector<unsigned char>;

byte_buffer text_bytes(std::string_view text);

// The whole file; throws std::runtime_error naming the file when it cannot
// be read.
byte_buffer file_bytes(const std::string& path);

// `length` bytes of the alphabet over and over, easy to recognise in a
// listener's preview and to check by eye at any offset.
byte_buffer pattern_bytes(std::size_t length);

}  // namespace vo::tool
