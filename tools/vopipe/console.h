// Standard output shared by the main thread and the library's pool threads.
#pragma once

#include <string_view>

namespace vo::tool {

// Writes one line and flushes it, whole: lines printed at once from several
// threads never mix.
void print_line(std::string_view line);

}  // namespace vo::tool
