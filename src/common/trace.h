// The library's trace function. Debug and test builds (VOPIPE_TRACE) format
// each text and hand it to the installed sink, at first the system's debug
// output; release builds compile every call to nothing.
#pragma once

#include "platform/platform.h"

#if defined(__GNUC__)
#define VO_PRINTF_FORMAT(format_index, first_argument) \
    __attribute__((format(printf, format_index, first_argument)))
#else
#define VO_PRINTF_FORMAT(format_index, first_argument)
#endif

#if defined(VOPIPE_TRACE)

void TraceMsg(const char* format, ...) VO_PRINTF_FORMAT(1, 2);

namespace vo::trace {

// Receives every formatted trace text, on the thread that traced it; it must
// be safe to call from several threads at once. Null discards the texts.
using sink = void (*)(const char* text);

// The sink that a process starts with: what a debugger or a debug-output
// viewer shows on Windows, standard error on Linux. Tests install their own.
inline constexpr sink debug_output = &vo::platform::write_debug_output;

void set_sink(sink receiver);

}  // namespace vo::trace

#else

inline void TraceMsg(const char*, ...) VO_PRINTF_FORMAT(1, 2);
inline void TraceMsg(const char*, ...) {}

#endif
