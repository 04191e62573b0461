#include "payload.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vo::tool {

Bytes text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

Bytes file_bytes(const std::string& path)
{
    const auto fail = [&path] {
        throw std::runtime_error("cannot read '" + path + "': " + std::strerror(errno));
    };
    // C stdio rather than a stream: it reports why a read failed, a
    // directory included.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file)
        fail();
    Bytes bytes;
    unsigned char block[64 * 1024];
    while (const std::size_t got = std::fread(block, 1, sizeof block, file.get()))
        bytes.insert(bytes.end(), block, block + got);
    if (std::ferror(file.get()))
        fail();
    return bytes;
}

Bytes pattern_bytes(std::size_t length)
{
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<unsigned char>('a' + i % 26);
    return bytes;
}

}  // namespace vo::tool
