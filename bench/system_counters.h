// What the bench reads of the system about its own process: a clock that all
// processes of the machine share, CPU time, memory and threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace bench {

// Nanoseconds of a monotonic clock that every process of the machine reads
// alike (CLOCK_MONOTONIC; QueryPerformanceCounter under Wine), so that a
// time taken in one process can be compared with one taken in another.
std::int64_t now_ns();
void sleep_ms(int milliseconds);
void sleep_until_ns(std::int64_t deadline);

inline double ms_of_ns(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

// User and system CPU time of the whole process, every thread included, and
// of the calling thread.
std::int64_t process_cpu_ns();
std::int64_t thread_cpu_ns();

struct memory_counters {
    std::uint64_t resident = 0;   // Linux VmRSS; Windows WorkingSetSize
    std::uint64_t committed = 0;  // Linux VmData + VmStk; Windows committed private regions
};
memory_counters memory_now();

// The highest resident size since the process started or since the last
// reset (Linux VmHWM, reset through /proc/self/clear_refs; Windows
// PeakWorkingSetSize, which cannot be reset: measure in a fresh process).
std::uint64_t peak_resident();
void reset_peak_resident();

int thread_count();

// CPU time of another process of the machine, read from /proc/<pid>/stat
// (under Wine through its Z: drive): -1 when it cannot be read. Used for the
// wine server, whose work for a Windows program is not in that program's
// own CPU time.
std::int64_t other_process_cpu_ns(int pid);

// The largest committed size seen, sampled every 10 ms on a thread of its own
// while it runs (neither system keeps a peak that can be reset).
class committed_sampler {
public:
    committed_sampler();
    ~committed_sampler();
    committed_sampler(const committed_sampler&) = delete;
    committed_sampler& operator=(const committed_sampler&) = delete;

    // The peak since the last call, and a new start from the present value.
    std::uint64_t take_peak();
    // The sampling thread's own CPU time so far, which is the bench's and
    // not the process's work under measurement.
    std::int64_t own_cpu_ns() const { return m_own_cpu.load(); }

private:
    std::atomic<std::int64_t> m_own_cpu{0};
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_peak{0};
    std::thread m_thread;
};

constexpr double kib = 1024.0;
constexpr double mib = 1024.0 * 1024.0;

}  // namespace bench
