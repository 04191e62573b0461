#include "transport/pipe_path.h"

#include <cstring>

namespace vo {

bool build_pipe_path(std::string_view name, pipe_path_buffer& path)
{
    if (name.size() > PIPE_NAME_MAX_LENGTH)
        return false;
    path.fill('\0');
    constexpr std::size_t prefix_length = sizeof(PIPE_PATH_PREFIX) - 1;
    std::memcpy(path.data(), PIPE_PATH_PREFIX, prefix_length);
    name.copy(path.data() + prefix_length, name.size());
    return true;
}

}  // namespace vo
