// What a host sees of the library's timing, measured through its exports:
// how long a server takes to start and to close, how long a send call takes,
// and how long a message takes from the send call to the callback, for
// one-shot sends of several sizes and for sends through a kept handle. Also
// the resident memory that each idle server costs.
//
// The library paces itself on purpose (a 100 ms pause after every write, a
// peek every 100 ms, a second-long wait in a server's start), so the figures
// show those pauses rather than the speed of the pipes.
#include <VoPipe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#define PSAPI_VERSION 2
#include <windows.h>
#include <psapi.h>
#else
#include <unistd.h>
#include <fstream>
#endif

namespace {

using clock_type = std::chrono::steady_clock;

double ms_between(clock_type::time_point from, clock_type::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0.0 : samples[samples.size() / 2];
}

std::size_t resident_bytes()
{
#if defined(_WIN32)
    PROCESS_MEMORY_COUNTERS counters{};
    return K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters) ? counters.WorkingSetSize : 0;
#else
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
}

// The moment of the last delivery of each kind.
struct arrivals {
    std::atomic<int> data{0};
    std::atomic<int> notices{0};
    std::atomic<clock_type::rep> last_data{0};
};

std::int32_t VOPIPE_CALL on_delivery(std::uint32_t code, const void*, std::uint32_t, const char*, void* context)
{
    auto* seen = static_cast<arrivals*>(context);
    if (code == PIPE_MSG_DATA) {
        seen->last_data.store(clock_type::now().time_since_epoch().count());
        seen->data.fetch_add(1);
    } else {
        seen->notices.fetch_add(1);
    }
    return 0;
}

bool wait_until(const std::atomic<int>& counter, int value)
{
    const auto until = clock_type::now() + std::chrono::seconds(30);
    while (counter.load() < value) {
        if (clock_type::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

clock_type::time_point last_data_time(const arrivals& seen)
{
    return clock_type::time_point(clock_type::duration(seen.last_data.load()));
}

std::string unique_name(const char* what)
{
    return std::string("vo-bench-") + what + "-" + std::to_string(clock_type::now().time_since_epoch().count());
}

void report(const char* what, double call_ms, double arrival_ms)
{
    std::printf("%-36s call %9.1f ms   to the callback %9.1f ms\n", what, call_ms, arrival_ms);
}

// One-shot sends of `size` bytes, each to a server that listens again.
bool time_one_shot(const std::string& name, arrivals& seen, std::size_t size, int rounds)
{
    const std::string message(size, 'm');
    std::vector<double> calls;
    std::vector<double> arrivals_ms;
    for (int round = 0; round < rounds; ++round) {
        const int before = seen.data.load();
        const int notices = seen.notices.load();
        const auto start = clock_type::now();
        if (SendPipeMsg(name.c_str(), message.data(), static_cast<std::uint32_t>(size), 0) != 0)
            return false;
        calls.push_back(ms_between(start, clock_type::now()));
        if (!wait_until(seen.data, before + 1) || !wait_until(seen.notices, notices + 1))
            return false;
        arrivals_ms.push_back(ms_between(start, last_data_time(seen)));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the server listens again
    }
    const std::string what = "one-shot, " + std::to_string(size) + " bytes";
    report(what.c_str(), median(calls), median(arrivals_ms));
    return true;
}

bool time_kept_handle(const std::string& name, arrivals& seen, int rounds)
{
    if (OpenPipe(name.c_str()) != 0)
        return false;
    std::vector<double> calls;
    std::vector<double> arrivals_ms;
    for (int round = 0; round < rounds; ++round) {
        const int before = seen.data.load();
        const auto start = clock_type::now();
        if (SendPipeMsg(name.c_str(), "kept", 4, 1) != 0)
            return false;
        calls.push_back(ms_between(start, clock_type::now()));
        if (!wait_until(seen.data, before + 1))
            return false;
        arrivals_ms.push_back(ms_between(start, last_data_time(seen)));
    }
    ClosePipeHandle(name.c_str());
    report("kept handle, 4 bytes", median(calls), median(arrivals_ms));
    return true;
}

bool time_servers(arrivals& seen)
{
    constexpr int servers = 8;
    std::vector<std::string> names;
    std::vector<double> starts;
    std::vector<double> closes;
    const std::size_t resident_before = resident_bytes();
    for (int i = 0; i < servers; ++i) {
        names.push_back(unique_name("server") + "-" + std::to_string(i));
        const auto start = clock_type::now();
        if (InitPipeServer(names.back().c_str(), on_delivery, &seen) != 0)
            return false;
        starts.push_back(ms_between(start, clock_type::now()));
    }
    const std::size_t resident_with_servers = resident_bytes();
    for (const auto& name : names) {
        const auto start = clock_type::now();
        ClosePipeServer(name.c_str());
        closes.push_back(ms_between(start, clock_type::now()));
    }
    std::printf("%-36s %9.1f ms\n", "server start (InitPipeServer)", median(starts));
    std::printf("%-36s %9.1f ms\n", "idle server close (ClosePipeServer)", median(closes));
    std::printf("%-36s %9.1f KiB\n", "resident memory of an idle server",
                static_cast<double>(resident_with_servers - resident_before) / servers / 1024.0);
    return true;
}

}  // namespace

int main()
{
    arrivals seen;
    if (!time_servers(seen)) {
        std::fprintf(stderr, "delivery_timing: a server could not be started\n");
        return 1;
    }
    const std::string name = unique_name("delivery");
    if (InitPipeServer(name.c_str(), on_delivery, &seen) != 0) {
        std::fprintf(stderr, "delivery_timing: the server could not be started\n");
        return 1;
    }
    const bool measured = time_one_shot(name, seen, 1, 10) && time_one_shot(name, seen, 64 * 1024, 10) &&
                          time_one_shot(name, seen, 2 * 1024 * 1024, 5) &&
                          time_one_shot(name, seen, 5 * 1024 * 1024, 5) && time_kept_handle(name, seen, 20);
    ClosePipeServer(name.c_str());
    if (!measured) {
        std::fprintf(stderr, "delivery_timing: a send failed or its delivery did not come\n");
        return 1;
    }
    return 0;
}
