// The end of a child that the test forked itself.
#pragma once

#include "support/eventually.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace vo::test {

// The child's exit status, or -1 when it did not exit within the deadline
// (it is then killed) or was ended by a signal.
inline int forked_child_status(pid_t child)
{
    int status = 0;
    const bool ended = eventually([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vo::test
