// What an open that fails costs its caller's thread in CPU, against the
// system's own open measured in the same run: on Linux one socket, connect
// and close on a Unix-domain socket that refuses it (the emulation's
// transport), on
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

#include <functional>
#include <vector>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#endif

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

// One socket, connect and close on a Unix-domain stream socket that is
// bound and does not listen, so that each connect is refused as a door that
// does not listen refuses the emulation's. (A listening socket would need an
// acceptor beside the measured thread, whose backlog could fill.)
batches raw_refused_connects(const run_options& options)
{
    char directory[] = "/tmp/vopipe-bench-open-XXXXXX";
    if (mkdtemp(directory) == nullptr)
        return {{}, "no directory for the raw socket"};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/refusing", directory);
    const auto* const target = reinterpret_cast<const sockaddr*>(&address);
    const int bound = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    batches result;
    if (bound < 0 || bind(bound, target, sizeof address) != 0) {
        result.failure = "no raw socket could be bound";
    } else {
        result = measure(options, [&] {
            const int end = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const bool refused = end >= 0 && connect(end, target, sizeof address) != 0 && errno == ECONNREFUSED;
            if (end >= 0)
                ::close(end);
            return refused;
        });
    }
    if (bound >= 0)
        ::close(bound);
    unlink(address.sun_path);
    rmdir(directory);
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
    const auto raw_absent = raw_refused_connects(options);
    const auto& raw_busy = raw_absent;
    const char* raw_absent_from = "raw: socket + connect + close on a refusing AF_UNIX socket, same run";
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
