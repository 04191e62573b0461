// The path of a pipe: "\\.\pipe\" followed by the name exactly as given.
#pragma once

#include "common/pipe_constants.h"

#include <array>
#include <string_view>

namespace vo {

// The longest name that fits the path buffer with its terminator.
inline constexpr std::size_t PIPE_NAME_MAX_LENGTH = PIPE_PATH_SIZE - (sizeof(PIPE_PATH_PREFIX) - 1) - 1;

using pipe_path_buffer = std::array<char, PIPE_PATH_SIZE>;

// Fills `path` for `name`; false, the buffer untouched, for a name longer
// than PIPE_NAME_MAX_LENGTH.
bool build_pipe_path(std::string_view name, pipe_path_buffer& path);

}  // namespace vo
