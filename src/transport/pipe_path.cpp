/*
 * Builds a pipe's path in a fixed-size buffer.
 */
#include "transport/pipe_path.h"

#include <cstring>

namespace vo {

bool build_pipe_path(const char* name, pipe_path_buffer& path)
{
    if (name == nullptr)
        return false;
    const std::size_t length = std::strlen(name);
    if (length > PIPE_NAME_MAX_LENGTH)
        return false;
    // Neither copy below brings a terminator; these zeros supply it, and the length check leaves
    // room for at least one.
    path.fill('\0');
    constexpr std::size_t prefix_length = sizeof(PIPE_PATH_PREFIX) - 1;
    std::memcpy(path.data(), PIPE_PATH_PREFIX, prefix_length);
    std::memcpy(path.data() + prefix_length, name, length);
    return true;
}

}  // namespace vo
