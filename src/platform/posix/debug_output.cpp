#include "platform/platform.h"

#include <cstdio>

namespace vo::platform {

// One call locks the stream for the whole text, so that texts of several
// threads do not run into each other.
void write_debug_output(const char* text) { std::fputs(text, stderr); }

}  // namespace vo::platform
