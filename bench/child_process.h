// Runs another copy of the bench program in a role of its own ("--role NAME
// ARGS..."), with its standard output in a pipe that the parent reads line by
// line: a child reports what it measured in lines of key=value words.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

class child_process {
public:
    child_process(const std::string& role, const std::vector<std::string>& arguments);
    ~child_process();  // kills a child that still runs
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    bool started() const { return m_started; }

    // The next line the child wrote, without its end; nothing when the child
    // ended its output or `timeout_ms` passed first.
    std::optional<std::string> read_line(int timeout_ms);

    // Reads lines until one begins with `word`; earlier lines are dropped.
    std::optional<std::string> wait_for(const std::string& word, int timeout_ms);

    // Waits for the child's end (killing it after `timeout_ms`): its exit
    // code, or -1.
    int wait(int timeout_ms);

private:
    bool fill(int timeout_ms);

    bool m_started = false;
    bool m_waited = false;
    int m_exit_code = -1;
    std::uintptr_t m_process = 0;
    std::uintptr_t m_output = 0;  // read end of the child's standard output
    std::string m_buffer;
    bool m_output_ended = false;
};

// The key=value words of a line; words without '=' are keyed by themselves.
using fields = std::map<std::string, std::string>;
fields parse_fields(const std::string& line);
double field_number(const fields& words, const std::string& key, double fallback = -1.0);

// The program's own path, as children are started with it.
std::string program_path();

}  // namespace bench
