/*
 * Hands the text, as it stands, to the debugger through OutputDebugStringA.
 */
#include "platform/platform.h"

#include <windows.h>

namespace vo::platform {

void write_debug_output(const char* text) { OutputDebugStringA(text); }

}  // namespace vo::platform
