/*
 * Builds the bytes of a message from text, a file or the repeated alphabet, each as a buffer that
 * the caller owns.
 */
#include "payload.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vo::tool {

byte_buffer text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

byte_buffer file_bytes(const std::string& path)
{
    const auto fail = [&path] {
        throw std::runtime_error("cannot read '" + path + "': " + std::strerror(errno));
    };
    // C stdio rather than a stream: it reports why a read failed, a
    // directory included.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file)
        fail();
    byte_buffer bytes;
    unsigned char block[64 * 1024];
    // fread returns 0 at the end of the file and on an error alike, so ferror tells them apart
    // after the loop. An empty file gives an empty buffer.
    while (const std::size_t got = std::fread(block, 1, sizeof block, file.get()))
        bytes.insert(bytes.end(), block, block + got);
    if (std::ferror(file.get()))
        fail();
    return bytes;
}

byte_buffer pattern_bytes(std::size_t length)
{
    byte_buffer bytes(length);
    // Index 25 gives 'z' and index 26 'a' again.
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<unsigned char>('a' + i % 26);
    return bytes;
}

}  // namespace vo::tool
