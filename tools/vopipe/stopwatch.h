// How long a step took, on the steady clock.
#pragma once

#include <chrono>
#include <string>

namespace vo::tool {

class stopwatch {
public:
    stopwatch() : m_start(std::chrono::steady_clock::now()) {}

    // The time since construction, e.g. "102.4 ms".
    std::string elapsed() const;

private:
    std::chrono::steady_clock::time_point m_start;
};

}  // namespace vo::tool
