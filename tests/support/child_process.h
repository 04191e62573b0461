// Runs another copy of the current test program as a child process, which
// runs one routine registered with VO_CHILD_ROUTINE instead of the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vo::test {

using child_routine = std::function<int(const std::vector<std::string>& arguments)>;

// Registers a routine under a name; used through VO_CHILD_ROUTINE.
bool register_child_routine(const std::string& name, child_routine routine);

// Called first by main: runs the routine that the command line asks for and
// gives its exit code, or gives -1 when this process runs the tests.
int run_child_routine_if_asked(int argc, char** argv);

class child_process {
public:
    static constexpr int no_timeout = -1;

    // Starts this program with the routine `routine` and its arguments.
    child_process(const std::string& routine, const std::vector<std::string>& arguments);
    ~child_process();  // waits for the child if it still runs
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    bool started() const { return m_started; }

    static constexpr int timed_out = -2;
    static constexpr int killed = -3;

    // Waits for the child to end and gives its exit code (-1 if it could not
    // be started or was ended by a signal other than SIGKILL). A child still
    // running after `timeout_ms` is killed, and the result is `timed_out`.
    int wait(int timeout_ms = no_timeout);

    // Ends the child at once, as a crash would (SIGKILL, TerminateProcess),
    // and waits for it: `killed` if it still ran, else its exit code.
    int kill();

    // Stops the child, as a debugger or SIGSTOP does, and returns once it is
    // stopped: every thread on Linux, its first thread on Windows (the only
    // one that runs the child routines). `resume` lets it go on; a child
    // still stopped is let go before it is waited for.
    bool suspend();
    bool resume();

private:
    bool m_started = false;
    bool m_waited = false;
    bool m_suspended = false;
    int m_exit_code = -1;
    std::uintptr_t m_native = 0;
    std::uintptr_t m_native_thread = 0;  // Windows: the child's first thread
};

}  // namespace vo::test

#define VO_CHILD_ROUTINE_CONCAT2(a, b) a##b
#define VO_CHILD_ROUTINE_CONCAT(a, b) VO_CHILD_ROUTINE_CONCAT2(a, b)
#define VO_CHILD_ROUTINE(name)                                                                              \
    static int VO_CHILD_ROUTINE_CONCAT(child_routine_, name)(const std::vector<std::string>& arguments);     \
    static const bool VO_CHILD_ROUTINE_CONCAT(child_routine_registered_, name) =                           \
        vo::test::register_child_routine(#name, VO_CHILD_ROUTINE_CONCAT(child_routine_, name));             \
    static int VO_CHILD_ROUTINE_CONCAT(child_routine_, name)(const std::vector<std::string>& arguments)
