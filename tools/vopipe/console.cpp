#include "console.h"

#include <cstdio>
#include <mutex>
#include <string>

#if defined(_WIN32)
#include <io.h>
#define console_isatty _isatty
#define console_fileno _fileno
#else
#include <unistd.h>
#define console_isatty isatty
#define console_fileno fileno
#endif

namespace vo::tool {
namespace {

std::mutex error_lock;
std::size_t in_place_width = 0;  // of the line shown in place, 0 when none is

void write_error(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void end_in_place_locked()
{
    if (in_place_width == 0)
        return;
    write_error("\n");
    in_place_width = 0;
}

}  // namespace

void print_line(std::string_view line)
{
    static std::mutex output_lock;
    const std::lock_guard lock(output_lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed at once, so that a listener piped into another program shows
    // each delivery when it happens.
    std::fflush(stdout);
}

void print_note(std::string_view line)
{
    const std::lock_guard lock(error_lock);
    end_in_place_locked();
    write_error("vopipe: " + std::string(line) + "\n");
}

void show_in_place(std::string_view line)
{
    const std::lock_guard lock(error_lock);
    std::string text = "\rvopipe: " + std::string(line);
    // A console does not clear to the end of the line by itself, and escape
    // sequences are not understood by every Windows console: spaces are.
    if (text.size() < in_place_width)
        text.append(in_place_width - text.size(), ' ');
    in_place_width = text.size();
    write_error(text);
}

void end_in_place()
{
    const std::lock_guard lock(error_lock);
    end_in_place_locked();
}

bool standard_error_is_terminal() { return console_isatty(console_fileno(stderr)) != 0; }

}  // namespace vo::tool
