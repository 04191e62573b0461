#include "console.h"

#include <cstdio>
#include <mutex>

namespace vo::tool {

void print_line(std::string_view line)
{
    static std::mutex output_lock;
    const std::lock_guard lock(output_lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed at once, so that a listener piped into another program shows
    // each delivery when it happens.
    std::fflush(stdout);
}

}  // namespace vo::tool
