#include "common/trace.h"

#if defined(VOPIPE_TRACE)

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace vo::trace {
namespace {

std::atomic<sink> installed_sink{debug_output};

// Long enough for every text of the library, pipe names of 290 characters
// included; a longer text is cut.
constexpr int max_text = 1024;

}  // namespace

void set_sink(sink receiver) { installed_sink.store(receiver); }

}  // namespace vo::trace

void TraceMsg(const char* format, ...)
{
    const vo::trace::sink receiver = vo::trace::installed_sink.load();
    if (receiver == nullptr)
        return;
    char text[vo::trace::max_text];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    receiver(text);
}

#endif
