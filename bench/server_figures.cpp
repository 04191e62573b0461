// What a server costs while it does nothing: its start and close, its CPU
// share idle and under a silent kept connection, its memory and threads, and
// what a failed open costs a sender.
//
// Floors from the library's designed pauses:
// - InitPipeServer: its receive thread has not yet run at the first start
//   check, which then waits 1000 ms (threads/dedicated_thread.h).
// - ClosePipeServer of an idle server: the exit signal's write pause (100 ms),
//   the receive thread's pause after its call (100 ms), and ending each of
//   the pool's 4 workers, which takes one 100 ms poll each (threads/pool.cpp).
// - A connected server peeks every 100 ms while nothing comes
//   (transport/receive_loop.cpp); an idle one blocks in its connect.
// - A server has its receive thread and 4 pool workers, and a 2 MiB receive
//   buffer (PIPE_BUFFER_SIZE) from the start.
#include "bench_run.h"
#include "raw_transport.h"
#include "system_counters.h"

#include <VoPipe.h>

#include <vector>

namespace bench {
namespace {

std::int32_t VOPIPE_CALL ignore_delivery(std::uint32_t, const void*, std::uint32_t, const char*, void*) { return 0; }

void add_start_and_close(const run_options& options, figure_table& table)
{
    std::vector<double> starts;
    std::vector<double> closes;
    std::string failure;
    const int rounds = repetitions(options, 5, 1);
    for (int round = 0; round < rounds && failure.empty(); ++round) {
        const std::string name = unique_name("start");
        const std::int64_t start = now_ns();
        if (InitPipeServer(name.c_str(), ignore_delivery, nullptr) != PIPE_SUCCESS) {
            failure = "InitPipeServer failed";
            break;
        }
        starts.push_back(ms_of_ns(now_ns() - start));
        sleep_ms(300);
        const std::int64_t close = now_ns();
        if (ClosePipeServer(name.c_str()) != PIPE_SUCCESS)
            failure = "ClosePipeServer failed";
        closes.push_back(ms_of_ns(now_ns() - close));
    }
    table.add({"InitPipeServer", "ms", starts, 1000.0, "the start check's 1000 ms wait (dedicated_thread.h)", failure});
    table.add({"ClosePipeServer of an idle server", "ms", closes, 600.0,
               "exit signal's write pause 100 + receive thread's pause 100 + 4 pool workers x 100 ms", failure});
}

struct host_figures {
    std::vector<double> idle_share, kept_share;  // percent of one core
    std::vector<double> idle_wine, kept_wine;
    std::vector<double> threads, resident, committed;  // per server, by batch
    std::string failure;
};

// Runs a host of `count` servers (the library's or raw ones) and a holder.
host_figures run_host(const run_options& options, bool raw, int count, int batch)
{
    host_figures figures;
    const std::string prefix = unique_name(raw ? "raw-host" : "host");
    // Windows of 4 s: Wine's CPU times tick in 10 ms.
    const int window_seconds = options.short_run ? 1 : 4;
    const int windows = options.short_run ? 2 : (raw ? 3 : 5);
    const int idle_seconds = window_seconds * windows;
    const int kept_seconds = idle_seconds;
    child_process host(raw ? "raw-host" : "server-host",
                       {prefix, std::to_string(count), std::to_string(batch), std::to_string(windows),
                        std::to_string(window_seconds), std::to_string(options.wineserver_pid)});
    std::unique_ptr<child_process> holder;
    const int deadline = child_start_ms + (idle_seconds + kept_seconds) * 1000;
    for (;;) {
        const auto line = host.read_line(deadline);
        if (!line) {
            figures.failure = "the host process ended early";
            break;
        }
        const fields words = parse_fields(*line);
        if (words.count("batch")) {
            const double servers = field_number(words, "servers", 1);
            figures.threads.push_back(field_number(words, "threads") / servers);
            figures.resident.push_back(field_number(words, "resident") / servers / kib);
            figures.committed.push_back(field_number(words, "committed") / servers / kib);
        } else if (words.count("window")) {
            const bool idle = words.at("kind") == "idle";
            (idle ? figures.idle_share : figures.kept_share).push_back(field_number(words, "share") * 100.0);
            const double wine = field_number(words, "wine");
            if (wine >= 0)
                (idle ? figures.idle_wine : figures.kept_wine).push_back(wine * 100.0);
        } else if (words.count("want-holder")) {
            holder = std::make_unique<child_process>(
                raw ? "raw-holder" : "holder",
                std::vector<std::string>{prefix, std::to_string(count), std::to_string((kept_seconds + 30) * 1000)});
        } else if (words.count("done")) {
            break;
        }
    }
    host.wait(report_ms);
    return figures;
}

void add_idle_servers(const run_options& options, figure_table& table)
{
    constexpr int servers = 16;
    const int batch = options.short_run ? 8 : 4;
    const host_figures library = run_host(options, false, servers, batch);
    const host_figures raw = run_host(options, true, servers, batch);
    const std::string failure =
        !library.failure.empty() ? library.failure : (!raw.failure.empty() ? "raw: " + raw.failure : "");
    const double raw_idle = median(raw.idle_share);
    const double raw_kept = median(raw.kept_share);
    table.add({"16 idle servers: CPU share", "%", library.idle_share, raw_idle,
               "raw: 16 threads blocked in the system pipe's connect, same run (4 s windows, % of one core)",
               failure});
    table.add({"16 servers, each a silent kept connection: CPU share", "%", library.kept_share, raw_kept,
               "raw: 16 threads each peeking the system pipe every 100 ms, the loop's designed pause", failure});
    // The same windows per server, in CPU ms per second: the floor is the
    // designed peek's least, one call and one sleep each 100 ms.
    std::vector<double> kept_per_server;
    for (const double share : library.kept_share)
        kept_per_server.push_back(share * 10.0 / servers);
    table.add({"a silent kept connection: CPU per server", "ms/s", kept_per_server, raw_kept * 10.0 / servers,
               "raw: one peek call and one 100 ms sleep per 100 ms, the same run's 16 (a blocked read would be 0)",
               failure});
    if (options.wineserver_pid > 0) {
        table.add({"16 idle servers: wine server CPU share", "%", library.idle_wine, median(raw.idle_wine),
                   "the same raw setup's wine server share", failure});
        table.add({"16 silent kept connections: wine server CPU share", "%", library.kept_wine,
                   median(raw.kept_wine), "the same raw setup's wine server share", failure});
    }
    table.add({"threads per server", "", library.threads, 5.0,
               "receive thread + 4 pool workers (" + std::to_string(servers / batch) + " batches of " +
                   std::to_string(batch) + "; Linux: +1 service thread per process)", failure});
    const double raw_resident = median(raw.resident);
    const double raw_committed = median(raw.committed);
    table.add({"memory per server: resident", "KiB", library.resident, raw_resident,
               "raw: 1 listening system pipe + 5 parked threads, measured (" + format_value(raw_resident) + " KiB)",
               failure});
    table.add({"memory per server: committed", "KiB", library.committed, raw_committed + 2048.0 + 4.0,
               "raw measured (" + format_value(raw_committed) + " KiB) + the 2 MiB receive buffer and its guard page",
               failure});
}

// A failed open through the export: the median of many single attempts.
std::vector<double> failed_opens(const std::string& name, int attempts, std::uint32_t expected, std::string& failure)
{
    std::vector<double> samples;
    for (int i = 0; i < attempts; ++i) {
        const std::int64_t start = now_ns();
        const std::int32_t status = OpenPipe(name.c_str());
        samples.push_back(static_cast<double>(now_ns() - start) / 1e3);
        if (status == PIPE_SUCCESS) {
            ClosePipeHandle(name.c_str());
            failure = "the open succeeded";
        } else if (static_cast<std::uint32_t>(status) != expected) {
            failure = "the open failed with " + std::to_string(status) + ", not " + std::to_string(expected);
        }
    }
    return samples;
}

std::vector<double> raw_failed_connects(const std::string& name, int attempts)
{
    std::vector<double> samples;
    for (int i = 0; i < attempts; ++i) {
        raw::client client;
        std::uint32_t error = 0;
        const std::int64_t start = now_ns();
        client.connect(name, error);
        samples.push_back(static_cast<double>(now_ns() - start) / 1e3);
    }
    return samples;
}

void add_failed_opens(const run_options& options, figure_table& table)
{
    const int attempts = repetitions(options, 200, 20);
    std::string absent_failure;
    const auto absent = failed_opens(unique_name("absent"), attempts, 2, absent_failure);
    const double raw_absent = median(raw_failed_connects(unique_name("absent"), attempts));
#if defined(_WIN32)
    const char* raw_absent_from = "raw: one CreateFile of a pipe name that does not exist (2)";
#else
    const char* raw_absent_from = "raw: one connect to a socket path where no file is";
#endif
    table.add({"failed open, no server (OpenPipe, 2)", "us", absent, raw_absent, raw_absent_from, absent_failure});

    // Busy: a server of this process whose one instance serves a kept handle.
    std::string busy_failure;
    std::vector<double> busy;
    const std::string name = unique_name("busy");
    if (InitPipeServer(name.c_str(), ignore_delivery, nullptr) != PIPE_SUCCESS ||
        OpenPipe(name.c_str()) != PIPE_SUCCESS) {
        busy_failure = "the busy server could not be set up";
    } else {
        busy = failed_opens(name, attempts, 231, busy_failure);
        ClosePipeHandle(name.c_str());
    }
    ClosePipeServer(name.c_str());
#if defined(_WIN32)
    double raw_busy = 0;
    {
        const std::string raw_name = unique_name("raw-busy");
        raw::server server;
        raw::client holder;
        std::uint32_t error = 0;
        if (server.listen(raw_name) && holder.connect(raw_name, error) && server.accept())
            raw_busy = median(raw_failed_connects(raw_name, attempts));
    }
    const char* raw_busy_from = "raw: one CreateFile of a pipe whose one instance is connected (231)";
#else
    const double raw_busy = raw_absent;
    const char* raw_busy_from = "raw: one failed connect (a socket has no busy answer of its own)";
#endif
    table.add({"failed open, busy (OpenPipe, 231)", "us", busy, raw_busy, raw_busy_from, busy_failure});
}

}  // namespace

void add_server_figures(const run_options& options, figure_table& table)
{
    table.heading("servers");
    add_start_and_close(options, table);
    add_idle_servers(options, table);
    add_failed_opens(options, table);
}

}  // namespace bench
