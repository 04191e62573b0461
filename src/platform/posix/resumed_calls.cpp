/*
 * Waits on descriptors against a deadline fixed at entry, so that repeated signals cannot stretch
 * the wait.
 */
#include "platform/posix/resumed_calls.h"

#include <chrono>

namespace vo::platform::posix {

int poll_resumed(pollfd* waits, nfds_t count, int timeout_ms)
{
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (int left_ms = timeout_ms;;) {
        const int result = poll(waits, count, left_ms);
        if (!(result < 0 && errno == EINTR))
            return result;
        if (timeout_ms < 0)
            continue;
        // Rounded up, so that 0.4 ms left waits 1 ms instead of ending early; a negative would
        // mean no limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count();
        left_ms = left > 0 ? static_cast<int>(left) : 0;
    }
}

}  // namespace vo::platform::posix
