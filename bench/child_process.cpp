/*
 * Starts the bench program again as a child and collects its report through a pipe, with one
 * implementation for Windows and one for POSIX. The constructor, fill and wait differ by platform,
 * while read_line, wait_for and the field parsing are shared. Bytes go from the pipe through fill
 * into m_buffer, and read_line cuts lines from there. Lines must be read before wait is called,
 * since wait closes the pipe. The handles or descriptors are kept as integers, which spares the
 * header any system include.
 */
#include "child_process.h"

#include "system_counters.h"

#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace bench {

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

#if defined(_WIN32)

child_process::child_process(const std::string& role, const std::vector<std::string>& arguments)
{
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0))
        return;
    // Both ends were created inheritable; the child needs only the write end, so the read end is
    // taken out of inheritance.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    // Arguments are names and numbers: only the program path needs quotes.
    std::string command(1, '"');
    command.append(program_path()).append("\" --role ").append(role);
    for (const auto& argument : arguments)
        command += " " + argument;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    m_started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                               &process) != FALSE;
    // The parent's copy of the write end must go, or the pipe would stay open after the child's
    // exit and fill would never see the end of the output.
    CloseHandle(write_end);
    if (!m_started) {
        CloseHandle(read_end);
        return;
    }
    CloseHandle(process.hThread);
    m_process = reinterpret_cast<std::uintptr_t>(process.hProcess);
    m_output = reinterpret_cast<std::uintptr_t>(read_end);
}

bool child_process::fill(int timeout_ms)
{
    const auto pipe = reinterpret_cast<HANDLE>(m_output);
    const std::int64_t until = now_ns() + static_cast<std::int64_t>(timeout_ms) * 1000000;
    for (;;) {
        DWORD waiting = 0;
        // Peeking first keeps the timeout: ReadFile on an empty pipe would block until the child
        // writes. The peek fails once the child's end is closed and the pipe is drained.
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr)) {
            m_output_ended = true;
            return false;
        }
        if (waiting > 0) {
            char chunk[4096];
            DWORD got = 0;
            if (!ReadFile(pipe, chunk, waiting < sizeof chunk ? waiting : sizeof chunk, &got, nullptr)) {
                m_output_ended = true;
                return false;
            }
            m_buffer.append(chunk, got);
            return true;
        }
        if (now_ns() > until)
            return false;
        Sleep(1);
    }
}

int child_process::wait(int timeout_ms)
{
    if (m_started && !m_waited) {
        const auto process = reinterpret_cast<HANDLE>(m_process);
        if (WaitForSingleObject(process, static_cast<DWORD>(timeout_ms)) == WAIT_TIMEOUT) {
            TerminateProcess(process, 1);
            // Termination is asynchronous, so the exit code is read only after the process has
            // really ended.
            WaitForSingleObject(process, INFINITE);
        }
        DWORD code = 0;
        if (GetExitCodeProcess(process, &code))
            m_exit_code = static_cast<int>(code);
        CloseHandle(process);
        CloseHandle(reinterpret_cast<HANDLE>(m_output));
        m_waited = true;
    }
    return m_exit_code;
}

#else

child_process::child_process(const std::string& role, const std::vector<std::string>& arguments)
{
    int ends[2];
    // Close-on-exec keeps both descriptors out of the child's program; the duplicate made on its
    // standard output does not inherit that flag.
    if (pipe2(ends, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> words{program_path(), "--role", role};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of `words`, so `words` must not change from here until the
    // spawn has returned.
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    pid_t pid = 0;
    m_started = posix_spawn(&pid, words[0].c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, the child's exit shows up as end of file in fill.
    close(ends[1]);
    if (!m_started) {
        close(ends[0]);
        return;
    }
    m_process = static_cast<std::uintptr_t>(pid);
    m_output = static_cast<std::uintptr_t>(ends[0]);
}

bool child_process::fill(int timeout_ms)
{
    pollfd wait_for{static_cast<int>(m_output), POLLIN, 0};
    if (poll(&wait_for, 1, timeout_ms) <= 0)
        return false;
    char chunk[4096];
    const ssize_t got = read(static_cast<int>(m_output), chunk, sizeof chunk);
    // Zero bytes after a successful poll means that every writer has closed the pipe.
    if (got <= 0) {
        m_output_ended = true;
        return false;
    }
    m_buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
}

int child_process::wait(int timeout_ms)
{
    if (m_started && !m_waited) {
        const auto pid = static_cast<pid_t>(m_process);
        const std::int64_t until = now_ns() + static_cast<std::int64_t>(timeout_ms) * 1000000;
        int status = 0;
        pid_t ended = 0;
        // With WNOHANG, waitpid returns 0 while the child runs, so the loop polls until it ends or
        // the time is up.
        while ((ended = waitpid(pid, &status, WNOHANG)) == 0) {
            if (now_ns() > until) {
                ::kill(pid, SIGKILL);
                // The killed child still has to be reaped, or it would stay a zombie.
                ended = waitpid(pid, &status, 0);
                break;
            }
            sleep_ms(5);
        }
        // A child ended by a signal has no exit code, so m_exit_code keeps its -1.
        if (ended > 0 && WIFEXITED(status))
            m_exit_code = WEXITSTATUS(status);
        close(static_cast<int>(m_output));
        m_waited = true;
    }
    return m_exit_code;
}

#endif

// A zero timeout gives a running child practically no time before it is killed. After an earlier
// wait this does nothing, because m_waited is set.
child_process::~child_process() { wait(0); }

std::optional<std::string> child_process::read_line(int timeout_ms)
{
    if (!m_started)
        return std::nullopt;
    const std::int64_t until = now_ns() + static_cast<std::int64_t>(timeout_ms) * 1000000;
    for (;;) {
        // The buffer is searched before the deadline is checked, so a complete line that has
        // already arrived is returned even with no time left. A last piece without a newline is
        // never returned.
        const std::size_t end = m_buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            // A Windows child's text-mode output ends lines with "\r\n".
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        const std::int64_t left = until - now_ns();
        if (m_output_ended || left <= 0)
            return std::nullopt;
        // Rounded up, so that a remainder under a millisecond does not become a zero wait:
        // 2,500,000 ns gives 3 ms.
        fill(static_cast<int>(left / 1000000) + 1);
    }
}

std::optional<std::string> child_process::wait_for(const std::string& word, int timeout_ms)
{
    // One deadline covers all the lines read, so a child that keeps writing other lines cannot
    // extend the wait.
    const std::int64_t until = now_ns() + static_cast<std::int64_t>(timeout_ms) * 1000000;
    for (;;) {
        const std::int64_t left = until - now_ns();
        if (left <= 0)
            return std::nullopt;
        auto line = read_line(static_cast<int>(left / 1000000) + 1);
        if (!line)
            return std::nullopt;
        if (line->compare(0, word.size(), word) == 0)
            return line;
    }
}

fields parse_fields(const std::string& line)
{
    fields words;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        // Only the first '=' splits: "a=b=c" gives key "a" and value "b=c". A repeated key keeps
        // its last value.
        const std::size_t equals = word.find('=');
        if (equals == std::string::npos)
            words[word] = word;
        else
            words[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return words;
}

double field_number(const fields& words, const std::string& key, double fallback)
{
    const auto found = words.find(key);
    if (found == words.end())
        return fallback;
    try {
        // stod throws when the text does not start with a number or the number is out of range;
        // both give the fallback.
        return std::stod(found->second);
    } catch (...) {
        return fallback;
    }
}

}  // namespace bench
