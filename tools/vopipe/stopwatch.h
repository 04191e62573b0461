// How long a step took, on the steady clock.
#pragma once

#include <chrono>
#include <string>

namespace vopipe_tool {

class Stopwatch {
public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}

    // The time since construction, e.g. "102.4 ms".
    std::string elapsed() const;

private:
    std::chrono::steady_clock::time_point start_;
};

}  // namespace vopipe_tool
