/*
 * Formats the time since construction in milliseconds to one decimal, so 102.44 ms reads "102.4
 * ms".
 */
#include "stopwatch.h"

#include <cstdio>

namespace vo::tool {

std::string stopwatch::elapsed() const
{
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - m_start;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", elapsed.count());
    return text;
}

}  // namespace vo::tool
