// System calls resumed after a signal.
//
// A host may run signal handlers installed without SA_RESTART (an interval
// timer of a profiler or an event loop); a blocking call that such a signal
// interrupts fails with EINTR although nothing went wrong. Every blocking
// call of the emulation goes through these, so that it goes on as if no
// signal had come, and a wait with a limit goes on with what is left of it.
#pragma once

#include <poll.h>

#include <cerrno>

namespace vo::platform::posix {

// Calls `call` again for as long as it fails with EINTR; gives its result.
template <class Call>
auto resume_interrupted(Call call)
{
    for (;;) {
        const auto result = call();
        if (!(result < 0 && errno == EINTR))
            return result;
    }
}

// poll() that an interrupted wait resumes with the time left of `timeout_ms`
// (-1: no limit), as poll would have given it uninterrupted.
int poll_resumed(pollfd* waits, nfds_t count, int timeout_ms);

}  // namespace vo::platform::posix
