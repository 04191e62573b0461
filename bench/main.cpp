// vopipe_bench: what the library costs beyond its designed pauses, on the
// target it is built for. Prints one table: for every figure the median of
// its repetitions, their range, the floor it is compared with (the
// library's own pauses, read from the code, or the same work over the
// system's own pipe with no library, measured in the same run) and the
// ratio of the two.
//
//   vopipe_bench [--short] [--wineserver-pid PID] [--only GROUP,...]
//
// GROUP: messages, servers, allocator, scale, flood. Child processes are copies of
// this program started with "--role NAME ...".
#include "bench_run.h"
#include "figure_table.h"
#include "system_counters.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* target_description()
{
#if defined(_WIN32)
    return bench::under_wine() ? "VoPipe.dll (Win32, i686) under Wine" : "VoPipe.dll (Win32, i686)";
#else
    return "libVoPipe.so (Linux, x86-64)";
#endif
}

int usage()
{
    std::fprintf(stderr, "usage: vopipe_bench [--short] [--wineserver-pid PID]"
                         " [--only messages,servers,allocator,scale,flood]\n");
    return 2;
}

bool wanted(const std::string& only, const char* group)
{
    return only.empty() || ("," + only + ",").find(std::string(",") + group + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "--role") == 0)
        return bench::run_role(argv[2], std::vector<std::string>(argv + 3, argv + argc));

    bench::run_options options;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--short")
            options.short_run = true;
        else if (word == "--wineserver-pid" && i + 1 < argc)
            options.wineserver_pid = std::atoi(argv[++i]);
        else if (word == "--only" && i + 1 < argc)
            only = argv[++i];
        else
            return usage();
    }

    const std::time_t started = std::time(nullptr);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", std::localtime(&started));
    std::string title = std::string("vopipe_bench: ") + target_description() + ", " +
                        (options.short_run ? "short run" : "full run") + ", " + date + ", " +
                        std::to_string(std::thread::hardware_concurrency()) + " cores";
    bench::figure_table table(title);

    const std::int64_t begun = bench::now_ns();
    if (wanted(only, "messages"))
        bench::add_message_figures(options, table);
    if (wanted(only, "servers"))
        bench::add_server_figures(options, table);
    if (wanted(only, "allocator"))
        bench::add_allocator_figures(options, table);
    if (wanted(only, "scale"))
        bench::add_scale_figures(options, table);
    if (wanted(only, "flood"))
        bench::add_flood_figures(options, table);
    if (wanted(only, "opens")) bench::add_open_figures(options, table);

    table.note("median of n repetitions; floor: the designed pauses read from the code and/or the same work over the");
    table.note("system's own pipe with no library, measured in this run; ratio = median / floor. Absolute times vary");
    table.note("between machines; the ratios are what to compare.");
#if defined(_WIN32)
    if (options.wineserver_pid > 0)
        table.note("Wine: the wine server's CPU (pid " + std::to_string(options.wineserver_pid) +
                   ") is not in any Windows process's own CPU time and is shown in rows of its own.");
    else if (bench::under_wine())
        table.note("Wine: no --wineserver-pid given, so the wine server's CPU is not shown.");
#endif
    table.note("run took " + bench::format_value(static_cast<double>(bench::now_ns() - begun) / 1e9) + " s");
    table.print();
    if (table.failures() != 0) {
        std::fprintf(stderr, "vopipe_bench: %zu figure(s) could not be measured\n", table.failures());
        return 1;
    }
    return 0;
}
