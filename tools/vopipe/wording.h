// Numbers as the tool words them in its output.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vo::tool {

// The number and the noun in the form that it takes, e.g. "1 delivery",
// "2 deliveries".
std::string counted(std::uint64_t number, std::string_view singular, std::string_view plural);

// Seconds to a tenth, e.g. "2.4 s".
std::string seconds_text(std::chrono::duration<double> time);

}  // namespace vo::tool
