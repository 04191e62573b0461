// What an open that fails costs its caller's thread in CPU, against the
// system's own open measured in the same run: on Linux one socket, connect
// and close on a listening Unix-domain socket (the emulation's transport), on
// Win32 one CreateFileA of a pipe with no server, or of one whose instance is
// connected. InitPipeServer's probe of a free name is the same platform open
// as the failed OpenPipe's, without the registry around it, so that row
// bounds it.
//
// CPU is read per batch of attempts, since Wine's thread times tick in 10 ms.
#include "bench_run.h"
#include "raw_transport.h"
#include "system_counters.h"

#include <VoPipe.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace bench {
namespace {

std::int32_t VOPIPE_CALL ignore_delivery(std::uint32_t, const void*, std::uint32_t, const char*, void*) { return 0; }

struct batches {
    std::vector<double> us_per_attempt;
    std::string failure;
};

// CPU of this thread per call of `attempt`, one sample per batch of calls
// that lasts at least `batch_ms`. `attempt` gives false when it did not do
// what was measured.
batches measure(const run_options& options, const std::function<bool()>& attempt)
{
    batches result;
    const int count = repetitions(options, 9, 3);
    const std::int64_t batch_ns = options.short_run ? 50000000 : 300000000;
    for (int batch = 0; batch < count && result.failure.empty(); ++batch) {
        const std::int64_t started = now_ns();
        const std::int64_t cpu = thread_cpu_ns();
        int attempts = 0;
        do {
            if (!attempt()) {
                result.failure = "an attempt did not give the expected result";
                break;
            }
            ++attempts;
        } while (now_ns() - started < batch_ns);
        result.us_per_attempt.push_back(static_cast<double>(thread_cpu_ns() - cpu) / 1e3 / attempts);
    }
    return result;
}

bool open_fails_with(const std::string& name, std::int32_t expected)
{
    const std::int32_t status = OpenPipe(name.c_str());
    if (status == PIPE_SUCCESS)
        ClosePipeHandle(name.c_str());
    return status == expected;
}

#if defined(_WIN32)

// One CreateFileA of a raw pipe that fails with `expected`.
batches raw_failed_opens(const run_options& options, const std::string& name, std::uint32_t expected)
{
    return measure(options, [&] {
        raw::client client;
        std::uint32_t error = 0;
        return !client.connect(name, error) && error == expected;
    });
}

#else

// Connects to a listening raw socket; a thread of its own accepts and closes
// each connection, outside the measured thread's CPU.
batches raw_connects(const run_options& options)
{
    const std::string name = unique_name("raw-open");
    raw::server server;
    if (!server.listen(name))
        return {{}, "no raw socket could listen"};
    std::atomic<bool> done{false};
    // An accept that a signal interrupted is tried again.
    std::thread acceptor([&] {
        while (!done.load()) {
            if (server.accept())
                server.end_connection();
        }
    });
    auto result = measure(options, [&] {
        raw::client client;
        std::uint32_t error = 0;
        return client.connect(name, error);
    });
    done.store(true);
    raw::client last;
    std::uint32_t error = 0;
    last.connect(name, error);  // ends the acceptor's wait
    acceptor.join();
    return result;
}

#endif

}  // namespace

void add_open_figures(const run_options& options, figure_table& table)
{
    table.heading("opens (CPU of the opening thread per attempt)");
    const auto absent = measure(options, [name = unique_name("absent-open")] {
        return open_fails_with(name, 2);
    });

    batches busy;
    const std::string name = unique_name("busy-open");
    if (InitPipeServer(name.c_str(), ignore_delivery, nullptr) != PIPE_SUCCESS || OpenPipe(name.c_str()) != PIPE_SUCCESS)
        busy.failure = "the busy server could not be set up";
    else
        busy = measure(options, [&] { return open_fails_with(name, 231); });
    ClosePipeHandle(name.c_str());
    ClosePipeServer(name.c_str());

#if defined(_WIN32)
    const auto raw_absent = raw_failed_opens(options, unique_name("raw-absent"), 2);
    const char* raw_absent_from = "raw: one CreateFileA of a pipe name with no server (2), same run";
    batches raw_busy;
    {
        const std::string raw_name = unique_name("raw-busy");
        raw::server server;
        raw::client holder;
        std::uint32_t error = 0;
        if (server.listen(raw_name) && holder.connect(raw_name, error) && server.accept())
            raw_busy = raw_failed_opens(options, raw_name, 231);
        else
            raw_busy.failure = "the raw busy pipe could not be set up";
    }
    const char* raw_busy_from = "raw: one CreateFileA of a pipe whose one instance is connected (231), same run";
#else
    const auto raw_absent = raw_connects(options);
    const auto& raw_busy = raw_absent;
    const char* raw_absent_from = "raw: socket + connect + close on a listening AF_UNIX socket, same run";
    const char* raw_busy_from = raw_absent_from;
#endif
    auto failure_of = [](const batches& library, const batches& raw) {
        return library.failure.empty() ? raw.failure : library.failure;
    };
    table.add({"a failed OpenPipe, no server (2)", "us", absent.us_per_attempt, median(raw_absent.us_per_attempt),
               raw_absent_from, failure_of(absent, raw_absent)});
    table.add({"an OpenPipe to a busy server, one attempt (231)", "us", busy.us_per_attempt,
               median(raw_busy.us_per_attempt), raw_busy_from, failure_of(busy, raw_busy)});
    table.note("opens: InitPipeServer's probe of a free name is the failed OpenPipe's platform open without the "
               "registry; that row bounds it.");
}

}  // namespace bench
