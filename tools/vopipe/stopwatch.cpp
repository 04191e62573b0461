#include "stopwatch.h"

#include <cstdio>

namespace vopipe_tool {

std::string Stopwatch::elapsed() const
{
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start_;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", elapsed.count());
    return text;
}

}  // namespace vopipe_tool
