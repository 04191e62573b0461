// How long a client open takes when it must fail: no instance of the name,
// and every instance busy. Both must fail at once; this prints the median
// and the slowest of many attempts.
#include "common/pipe_constants.h"
#include "platform/platform.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using vo::platform::handle;

// Times are in microseconds and cover the open call alone; the error code is the one left by the
// last attempt.
struct timing {
    double median_us;
    double slowest_us;
    std::uint32_t error;
};

// Each attempt is one sample, and an open that unexpectedly succeeds is closed but still counted.
// At least one attempt is needed, because the result indexes the sorted samples.
timing time_failed_opens(const std::string& path, int attempts)
{
    std::vector<double> samples;
    std::uint32_t error = 0;
    for (int i = 0; i < attempts; ++i) {
        const auto start = clock_type::now();
        const handle client = vo::platform::open_pipe(path.c_str());
        const auto end = clock_type::now();
        // Read after the clock has stopped, so it adds nothing to the sample, and before the
        // close, which could replace the code.
        error = vo::platform::last_error();
        if (vo::platform::is_valid(client))
            vo::platform::close_handle(client);
        samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(samples.begin(), samples.end());
    // With 200 samples this takes index 100, the upper of the two middle values.
    return {samples[samples.size() / 2], samples.back(), error};
}

void report(const char* situation, const timing& result)
{
    std::printf("%-34s error %3u   median %9.1f us   slowest %9.1f us\n", situation,
                static_cast<unsigned>(result.error), result.median_us, result.slowest_us);
}

}  // namespace

int main()
{
    constexpr int attempts = 200;
    // The thread id keeps runs that overlap from meeting on one name.
    const std::string name = "vo-bench-open-latency-" + std::to_string(vo::platform::current_thread_id());
    const std::string path = vo::PIPE_PATH_PREFIX + name;

    report("no instance of the name", time_failed_opens(path, attempts));

    const handle server = vo::platform::create_pipe_instance(path.c_str());
    // Holder occupies the only instance and must stay open until the second measurement ends, or
    // the attempts would no longer find it busy.
    const handle holder = vo::platform::open_pipe(path.c_str());
    if (!vo::platform::is_valid(server) || !vo::platform::is_valid(holder)) {
        std::fprintf(stderr, "cannot set up a busy instance: error %u\n", static_cast<unsigned>(vo::platform::last_error()));
        return 1;
    }
    report("one instance, busy", time_failed_opens(path, attempts));
    vo::platform::close_handle(holder);
    vo::platform::close_handle(server);
    return 0;
}
