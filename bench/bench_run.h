// What every group of figures shares: the run's options, names unique to the
// run, the roles that child processes take, and small helpers.
#pragma once

#include "child_process.h"
#include "figure_table.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct run_options {
    bool short_run = false;
    int wineserver_pid = 0;  // Wine: the wine server of the run's prefix, whose CPU is measured separately
};

// Repetitions: the full count, or the short run's.
inline int repetitions(const run_options& options, int full, int short_run)
{
    return options.short_run ? short_run : full;
}

// A pipe name that no other process or run uses: the bench's pid, the
// figure's word and a count.
std::string unique_name(const std::string& what);

// The roles that a child process of the bench can take: "--role NAME ARGS".
using role_function = std::function<int(const std::vector<std::string>& arguments)>;
bool register_role(const std::string& name, role_function role);
int run_role(const std::string& name, const std::vector<std::string>& arguments);

// Ends a child process at once once its report is written and flushed, as a
// process that ends without tearing its servers down: the figures have been
// taken, and closing many servers one after another takes most of a second
// each.
[[noreturn]] void end_process_now(int code);

// Prints one line of a child's report and flushes it.
void report_line(const std::string& line);

// Each group adds its figures to the table; a figure that could not be
// measured is added with its failure.
void add_message_figures(const run_options& options, figure_table& table);
void add_server_figures(const run_options& options, figure_table& table);
void add_allocator_figures(const run_options& options, figure_table& table);
void add_scale_figures(const run_options& options, figure_table& table);
void add_flood_figures(const run_options& options, figure_table& table);
void add_open_figures(const run_options& options, figure_table& table);

bool under_wine();

// CPU per MiB, in this process, of the fresh memory that a chunked message of
// `size` bytes is put together in: reserved, committed 2 MiB at a time and
// written, then released. -1 when it cannot be had.
double fresh_pages_cpu_ms_per_mib(std::size_t size);

// Generous deadlines for events that the library paces in seconds.
inline constexpr int child_start_ms = 60000;
inline constexpr int report_ms = 60000;

}  // namespace bench

#define BENCH_ROLE_CONCAT2(a, b) a##b
#define BENCH_ROLE_CONCAT(a, b) BENCH_ROLE_CONCAT2(a, b)
#define BENCH_ROLE(name, function) \
    static const bool BENCH_ROLE_CONCAT(bench_role_registered_, __LINE__) = bench::register_role(name, function)
