// Byte strings that tests send and expect on the wire.
#pragma once

#include "common/pipe_constants.h"

#include <cstddef>
#include <string>

namespace vo::test {

// The close signal as it travels: its text and its NUL.
inline const std::string close_signal_bytes(PIPE_CLOSE_SIGNAL, sizeof PIPE_CLOSE_SIGNAL);

// Bytes that differ from offset to offset, so that a shifted or repeated
// piece of a message shows.
inline std::string pattern(std::size_t length)
{
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return bytes;
}

}  // namespace vo::test
