#include "stop_request.h"

#include <atomic>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#endif

namespace vo::tool {
namespace {

// Set from a signal handler, which may touch nothing but a lock-free atomic;
// hence polling rather than a condition variable.
std::atomic<bool> requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

#if defined(_WIN32)
BOOL WINAPI on_console_control(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    requested = true;
    return TRUE;
}
#else
void on_signal(int) { requested = true; }
#endif

}  // namespace

void catch_stop_request()
{
#if defined(_WIN32)
    SetConsoleCtrlHandler(on_console_control, TRUE);
#else
    struct sigaction action{};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

bool stop_requested() { return requested; }

}  // namespace vo::tool
