#include "support/child_process.h"

#include <map>
#include <string_view>

#if defined(_WIN32)
#include <windows.h>
#else
#include <chrono>
#include <climits>
#include <csignal>
#include <spawn.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace vo::test {
namespace {

constexpr std::string_view child_flag = "--vo-child";

// A local static is built on first use. Registrations run while other source files initialise
// their statics, when a map at namespace scope might not exist yet.
std::map<std::string, child_routine>& routines()
{
    static std::map<std::string, child_routine> all;
    return all;
}

std::string program_path()
{
#if defined(_WIN32)
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    return std::string(path, length);
#else
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
#endif
}

}  // namespace

bool register_child_routine(const std::string& name, child_routine routine)
{
    // A second registration under the same name replaces the first. The constant result only lets
    // a static variable's initialiser make the call.
    routines()[name] = std::move(routine);
    return true;
}

int run_child_routine_if_asked(int argc, char** argv)
{
    // The flag and a name are both required. The words from argv[3] on become the routine's
    // arguments, an empty list if there are none.
    if (argc < 3 || argv[1] != child_flag)
        return -1;
    const auto found = routines().find(argv[2]);
    if (found == routines().end())
        return 125;
    return found->second(std::vector<std::string>(argv + 3, argv + argc));
}

#if defined(_WIN32)

child_process::child_process(const std::string& routine, const std::vector<std::string>& arguments)
{
    // The arguments of the tests are names and numbers: no quoting is needed
    // beyond the program path.
    std::string command = "\"" + program_path() + "\" " + std::string(child_flag) + " " + routine;
    for (const auto& argument : arguments)
        command += " " + argument;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    m_started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &process) != FALSE;
    if (m_started) {
        m_native = reinterpret_cast<std::uintptr_t>(process.hProcess);
        m_native_thread = reinterpret_cast<std::uintptr_t>(process.hThread);
    }
}

bool child_process::suspend()
{
    m_suspended = m_started && !m_waited && SuspendThread(reinterpret_cast<HANDLE>(m_native_thread)) != DWORD(-1);
    return m_suspended;
}

bool child_process::resume()
{
    const bool resumed =
        m_suspended && ResumeThread(reinterpret_cast<HANDLE>(m_native_thread)) != DWORD(-1);
    m_suspended = m_suspended && !resumed;
    return resumed;
}

int child_process::wait(int timeout_ms)
{
    if (m_started && !m_waited) {
        const auto process = reinterpret_cast<HANDLE>(m_native);
        DWORD code = 0;
        if (WaitForSingleObject(process, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms)) ==
            WAIT_TIMEOUT) {
            TerminateProcess(process, 1);
            WaitForSingleObject(process, INFINITE);
            m_exit_code = timed_out;
        } else if (GetExitCodeProcess(process, &code)) {
            m_exit_code = static_cast<int>(code);
        }
        CloseHandle(process);
        CloseHandle(reinterpret_cast<HANDLE>(m_native_thread));
        m_waited = true;
    }
    return m_exit_code;
}

int child_process::kill()
{
    if (m_started && !m_waited) {
        const auto process = reinterpret_cast<HANDLE>(m_native);
        // A child that has ended already keeps its own exit code.
        if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT && TerminateProcess(process, 1)) {
            WaitForSingleObject(process, INFINITE);
            CloseHandle(process);
            CloseHandle(reinterpret_cast<HANDLE>(m_native_thread));
            m_exit_code = killed;
            m_waited = true;
        }
    }
    return wait();
}

#else

child_process::child_process(const std::string& routine, const std::vector<std::string>& arguments)
{
    std::vector<std::string> words{program_path(), std::string(child_flag), routine};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // argv points into the strings of words, so words must be complete by now: adding to it later
    // could move them.
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    m_started = posix_spawn(&pid, words[0].c_str(), nullptr, nullptr, argv.data(), environ) == 0;
    m_native = static_cast<std::uintptr_t>(pid);
}

int child_process::wait(int timeout_ms)
{
    if (m_started && !m_waited) {
        const auto pid = static_cast<pid_t>(m_native);
        // For a negative timeout this moment is already past, but it is not consulted: waitpid
        // then blocks and does not return 0, so the loop body is not entered.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int status = 0;
        pid_t ended = 0;
        while ((ended = waitpid(pid, &status, timeout_ms < 0 ? 0 : WNOHANG)) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid, SIGKILL);
                // Reaps the killed child. Its result is not stored in ended, which stays 0 and so
                // marks the timeout below.
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // If waitpid itself failed, ended is negative and the exit code keeps its initial -1.
        if (ended == 0)
            m_exit_code = timed_out;
        else if (ended > 0 && WIFEXITED(status))
            m_exit_code = WEXITSTATUS(status);
        else if (ended > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            m_exit_code = killed;
        m_waited = true;
    }
    return m_exit_code;
}

bool child_process::suspend()
{
    if (!m_started || m_waited || ::kill(static_cast<pid_t>(m_native), SIGSTOP) != 0)
        return false;
    // The stop is reported once every thread of the child has stopped.
    int status = 0;
    m_suspended = waitpid(static_cast<pid_t>(m_native), &status, WUNTRACED) > 0 && WIFSTOPPED(status);
    return m_suspended;
}

bool child_process::resume()
{
    const bool resumed = m_suspended && ::kill(static_cast<pid_t>(m_native), SIGCONT) == 0;
    m_suspended = m_suspended && !resumed;
    return resumed;
}

int child_process::kill()
{
    // A child that has ended already is a zombie until waited for: the signal
    // leaves it, and its own exit code, as they are.
    if (m_started && !m_waited)
        ::kill(static_cast<pid_t>(m_native), SIGKILL);
    return wait();
}

#endif

child_process::~child_process()
{
    resume();
    wait();
}

}  // namespace vo::test
