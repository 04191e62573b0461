// Statuses as the tool prints them, with the names and meanings that
// VoPipe.hpp gives them.
#pragma once

#include <cstdint>
#include <string>

namespace vo::tool {

// The number and its name, e.g. "109 ERROR_BROKEN_PIPE"; a number we have no
// name for reads "4711 (system error)".
std::string status_label(std::uint32_t status);

// The label and a one-line meaning, e.g.
// "231 ERROR_PIPE_BUSY: every instance of the pipe is serving another client".
std::string describe_status(std::uint32_t status);

}  // namespace vo::tool
