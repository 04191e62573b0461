// The processes that host many servers for the CPU and memory figures, and
// the processes that hold a silent connection to each of them: the
// library's, and the same over the system's own pipe.
//
// A host starts its servers in batches, all of a batch at once, and reports
// what each batch added:      batch servers=N threads=T resident=R committed=C
// then its CPU share in windows of some seconds while the servers are idle, and
// again once every server holds a connection that stays silent:
//                             window kind=idle|kept share=S wine=W
// (S and W: CPU seconds per second, of this process and of the wine server).
#include "bench_run.h"
#include "raw_transport.h"
#include "system_counters.h"

#include <VoPipe.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {
namespace {

struct host_arguments {
    std::string prefix;
    int count = 0;
    int batch = 0;
    int windows = 0;
    int window_seconds = 0;
    int wineserver_pid = 0;
};

bool parse_host(const std::vector<std::string>& arguments, host_arguments& out)
{
    if (arguments.size() != 6)
        return false;
    out.prefix = arguments[0];
    out.count = std::stoi(arguments[1]);
    out.batch = std::stoi(arguments[2]);
    out.windows = std::stoi(arguments[3]);
    out.window_seconds = std::stoi(arguments[4]);
    out.wineserver_pid = std::stoi(arguments[5]);
    return out.count > 0 && out.batch > 0 && out.count % out.batch == 0;
}

std::string server_name(const std::string& prefix, int index) { return prefix + "-" + std::to_string(index); }

// Starts servers [first, first + count) of a batch at once, each on a thread
// of its own, and reports what the batch added once they all run.
template <class Start>
bool start_batch(int first, int count, Start start)
{
    const memory_counters before = memory_now();
    const int threads_before = thread_count();
    std::atomic<int> failed{0};
    std::vector<std::thread> starters;
    for (int i = first; i < first + count; ++i)
        starters.emplace_back([&, i] {
            if (!start(i))
                failed.fetch_add(1);
        });
    for (auto& starter : starters)
        starter.join();
    sleep_ms(300);
    const memory_counters after = memory_now();
    report_line("batch servers=" + std::to_string(count) +
                " threads=" + std::to_string(thread_count() - threads_before) +
                " resident=" + std::to_string(static_cast<long long>(after.resident - before.resident)) +
                " committed=" + std::to_string(static_cast<long long>(after.committed - before.committed)));
    return failed.load() == 0;
}

void cpu_windows(const char* kind, const host_arguments& host)
{
    const int wineserver_pid = host.wineserver_pid;
    for (int window = 0; window < host.windows; ++window) {
        const std::int64_t start = now_ns();
        const std::int64_t cpu = process_cpu_ns();
        const std::int64_t wine = other_process_cpu_ns(wineserver_pid);
        sleep_ms(host.window_seconds * 1000);
        const double wall = static_cast<double>(now_ns() - start);
        const double share = static_cast<double>(process_cpu_ns() - cpu) / wall;
        const std::int64_t wine_after = other_process_cpu_ns(wineserver_pid);
        const double wine_share = wine >= 0 && wine_after >= 0 ? static_cast<double>(wine_after - wine) / wall : -1.0;
        report_line(std::string("window kind=") + kind + " share=" + std::to_string(share) +
                    " wine=" + std::to_string(wine_share));
    }
}

// --- the library's servers

std::atomic<int> greetings{0};

std::int32_t VOPIPE_CALL count_greetings(std::uint32_t code, const void*, std::uint32_t, const char*, void*)
{
    if (code == PIPE_MSG_DATA)
        greetings.fetch_add(1);
    return 0;
}

// server-host PREFIX COUNT BATCH WINDOWS WINDOW_SECONDS WINESERVER_PID
int server_host_role(const std::vector<std::string>& arguments)
{
    host_arguments host;
    if (!parse_host(arguments, host))
        return 2;
    for (int first = 0; first < host.count; first += host.batch) {
        if (!start_batch(first, host.batch, [&](int i) {
                return InitPipeServer(server_name(host.prefix, i).c_str(), count_greetings, nullptr) == PIPE_SUCCESS;
            }))
            end_process_now(3);
    }
    report_line("ready");
    cpu_windows("idle", host);
    // The holder greets every server once through its kept handle: then all
    // of them hold their connection.
    report_line("want-holder");
    const std::int64_t until = now_ns() + 60'000'000'000LL;
    while (greetings.load() < host.count && now_ns() < until)
        sleep_ms(10);
    if (greetings.load() < host.count)
        end_process_now(4);
    sleep_ms(500);
    cpu_windows("kept", host);
    report_line("done");
    end_process_now(0);
}

// holder PREFIX COUNT HOLD_MS: a kept handle to each server, one greeting
// through each, then silence.
int holder_role(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 3)
        return 2;
    const int count = std::stoi(arguments[1]);
    for (int i = 0; i < count; ++i) {
        const std::string name = server_name(arguments[0], i);
        if (OpenPipe(name.c_str()) != PIPE_SUCCESS || SendPipeMsg(name.c_str(), "hello", 5, 1) != PIPE_SUCCESS)
            return 3;
    }
    report_line("held");
    sleep_ms(std::stoi(arguments[2]));
    end_process_now(0);
}

// --- the same over the system's own pipe: per server one thread that
// accepts and then peeks every 100 ms, as the receive loop is designed to,
// and four threads that wait, as the task pool's workers do.

struct raw_servers {
    std::mutex lock;
    std::condition_variable stop;
    bool stopping = false;
    std::atomic<int> connected{0};
    std::vector<std::unique_ptr<raw::server>> servers;
    std::vector<std::thread> threads;
};

// raw-host PREFIX COUNT BATCH WINDOWS WINDOW_SECONDS WINESERVER_PID
int raw_host_role(const std::vector<std::string>& arguments)
{
    host_arguments host;
    if (!parse_host(arguments, host))
        return 2;
    auto state = std::make_unique<raw_servers>();
    std::mutex list_lock;
    for (int first = 0; first < host.count; first += host.batch) {
        if (!start_batch(first, host.batch, [&](int i) {
                auto server = std::make_unique<raw::server>();
                if (!server->listen(server_name(host.prefix, i)))
                    return false;
                raw::server* listening = server.get();
                std::lock_guard<std::mutex> locked(list_lock);
                state->servers.push_back(std::move(server));
                state->threads.emplace_back([listening, &state] {
                    if (!listening->accept())
                        return;
                    state->connected.fetch_add(1);
                    std::unique_lock<std::mutex> waiting(state->lock);
                    while (!state->stopping) {
                        std::uint32_t available = 0;
                        listening->peek(available);
                        state->stop.wait_for(waiting, std::chrono::milliseconds(100));
                    }
                });
                for (int worker = 0; worker < 4; ++worker)
                    state->threads.emplace_back([&state] {
                        std::unique_lock<std::mutex> waiting(state->lock);
                        state->stop.wait(waiting, [&] { return state->stopping; });
                    });
                return true;
            }))
            end_process_now(3);
    }
    report_line("ready");
    cpu_windows("idle", host);
    report_line("want-holder");
    const std::int64_t until = now_ns() + 60'000'000'000LL;
    while (state->connected.load() < host.count && now_ns() < until)
        sleep_ms(10);
    if (state->connected.load() < host.count)
        end_process_now(4);
    sleep_ms(500);
    cpu_windows("kept", host);
    report_line("done");
    end_process_now(0);
}

// raw-holder PREFIX COUNT HOLD_MS
int raw_holder_role(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 3)
        return 2;
    const int count = std::stoi(arguments[1]);
    std::vector<std::unique_ptr<raw::client>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<raw::client>());
        std::uint32_t error = 0;
        if (!clients.back()->connect(server_name(arguments[0], i), error))
            return 3;
    }
    report_line("held");
    sleep_ms(std::stoi(arguments[2]));
    end_process_now(0);
}

BENCH_ROLE("server-host", server_host_role);
BENCH_ROLE("holder", holder_role);
BENCH_ROLE("raw-host", raw_host_role);
BENCH_ROLE("raw-holder", raw_holder_role);

}  // namespace
}  // namespace bench
