/*
 * Gathers trace texts in one list shared by the whole process, since the sink is a plain function
 * without a context argument; captured_mutex guards that list.
 */
#include "support/trace_capture.h"

#include "common/trace.h"

#include <algorithm>
#include <mutex>

namespace vo::test {
namespace {

std::mutex captured_mutex;
std::vector<std::string> captured;

void capture(const char* text)
{
    std::lock_guard lock(captured_mutex);
    captured.emplace_back(text);
}

}  // namespace

trace_capture::trace_capture()
{
    {
        // Emptied before the sink is installed, so no newly captured text is lost.
        std::lock_guard lock(captured_mutex);
        captured.clear();
    }
    trace::set_sink(&capture);
}

trace_capture::~trace_capture() { trace::set_sink(nullptr); }

std::vector<std::string> trace_capture::texts() const
{
    std::lock_guard lock(captured_mutex);
    return captured;
}

bool trace_capture::contains(const std::string& text) const
{
    const auto all = texts();
    // Matches a whole text, not a part of one.
    return std::find(all.begin(), all.end(), text) != all.end();
}

}  // namespace vo::test
