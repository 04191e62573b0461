/*
 * Takes snapshots of time, CPU use, memory and threads, from /proc and POSIX clocks on Linux and
 * from Win32 calls on Windows. The reading functions keep nothing between calls, so a cost is the
 * difference of two readings taken around the work. Failure shows differently by function: the
 * Windows CPU readings give 0, while the thread count and the other process's CPU time give -1.
 * Only the sampler holds state: its thread feeds memory readings into an atomic peak that
 * take_peak collects and restarts from another thread.
 */
#include "system_counters.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#if defined(_WIN32)
// Has to come before psapi.h, which maps its functions to the K32 names in kernel32 when it sees
// this value.
#define PSAPI_VERSION 2
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#else
#include <ctime>
#include <unistd.h>
#endif

namespace bench {
namespace {

#if !defined(_WIN32)
// A "Name:   value kB" line of /proc/self/status, in bytes (0 when absent).
std::uint64_t status_kib_field(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        // The colon test keeps a field from matching a longer name that starts the same way.
        // stoull skips the padding and stops at the unit, so "VmHWM:   2048 kB" gives 2048 * 1024
        // = 2097152.
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
            return std::stoull(line.substr(length + 1)) * 1024;
    }
    return 0;
}
#else
PROCESS_MEMORY_COUNTERS_EX process_memory()
{
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    // The call takes the base structure's pointer and tells the extended one by its size. If it
    // fails, the zeroed counters are returned.
    K32GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                            sizeof counters);
    return counters;
}

std::int64_t filetime_ns(const FILETIME& time)
{
    ULARGE_INTEGER value;
    value.LowPart = time.dwLowDateTime;
    value.HighPart = time.dwHighDateTime;
    // A FILETIME counts steps of 100 ns, so 10,000 of them become 1,000,000 ns, or 1 ms.
    return static_cast<std::int64_t>(value.QuadPart) * 100;
}
#endif

}  // namespace

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleep_ms(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

void sleep_until_ns(std::int64_t deadline)
{
    // The remainder is computed afresh after each sleep, and a deadline already past returns at
    // once.
    for (std::int64_t left = deadline - now_ns(); left > 0; left = deadline - now_ns())
        std::this_thread::sleep_for(std::chrono::nanoseconds(left));
}

std::int64_t thread_cpu_ns()
{
#if defined(_WIN32)
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user))
        return 0;
    return filetime_ns(kernel) + filetime_ns(user);
#else
    timespec used{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return static_cast<std::int64_t>(used.tv_sec) * 1000000000 + used.tv_nsec;
#endif
}

std::int64_t process_cpu_ns()
{
#if defined(_WIN32)
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0;
    return filetime_ns(kernel) + filetime_ns(user);
#else
    timespec used{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return static_cast<std::int64_t>(used.tv_sec) * 1000000000 + used.tv_nsec;
#endif
}

memory_counters memory_now()
{
#if defined(_WIN32)
    const auto counters = process_memory();
    // Wine's PrivateUsage and PagefileUsage count resident pages, not the
    // commit: the committed private regions are summed from the address space.
    std::uint64_t committed = 0;
    MEMORY_BASIC_INFORMATION region{};
    // Walks the address space from null, each step starting where the last region ended, until
    // VirtualQuery refuses an address beyond the process's range.
    for (auto* at = static_cast<char*>(nullptr); VirtualQuery(at, &region, sizeof region) == sizeof region;
         at = static_cast<char*>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
            committed += region.RegionSize;
        // A region of size zero would leave the address unchanged and the loop would never end.
        if (region.RegionSize == 0)
            break;
    }
    return {counters.WorkingSetSize, committed};
#else
    // statm is far cheaper to read than status, which matters to the sampler:
    // pages in total, resident, shared, text, 0, data (VmData + VmStk), 0.
    std::ifstream statm("/proc/self/statm");
    // The fields are read by position, so the unused ones must stay in the chain. If the file
    // can't be read, both results are 0.
    std::uint64_t size = 0, resident = 0, shared = 0, text = 0, library = 0, data = 0;
    statm >> size >> resident >> shared >> text >> library >> data;
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return {resident * page, data * page};
#endif
}

std::uint64_t peak_resident()
{
#if defined(_WIN32)
    return process_memory().PeakWorkingSetSize;
#else
    return status_kib_field("VmHWM");
#endif
}

void reset_peak_resident()
{
#if !defined(_WIN32)
    // Writing 5 sets VmHWM back to the present resident size. The write reaches the kernel when
    // the stream closes on return.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
#endif
}

int thread_count()
{
#if defined(_WIN32)
    // A thread snapshot covers the whole system whatever process id is passed, hence the owner
    // test below.
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self)
            ++count;
    }
    CloseHandle(snapshot);
    return count;
#else
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    }
    return -1;
#endif
}

std::int64_t other_process_cpu_ns(int pid)
{
    if (pid <= 0)
        return -1;
#if defined(_WIN32)
    const std::string path = "Z:\\proc\\" + std::to_string(pid) + "\\stat";
    const long ticks_per_second = 100;  // USER_HZ of every Linux that Wine runs on here
#else
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
#endif
    std::ifstream stat(path);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may hold spaces: the fields
    // are counted from its closing one. utime and stime are fields 14, 15.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Skips the parenthesis and the space after it, so the first field read is the state, number
    // 3.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = -1;
    long long stime = -1;
    for (int number = 3; fields >> field; ++number) {
        if (number == 14)
            utime = std::stoll(field);
        if (number == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    // Still -1 if the text ended before field 15.
    if (utime < 0 || stime < 0)
        return -1;
    // At 100 ticks per second a tick is 10,000,000 ns, so 250 ticks give 2.5 s.
    return (utime + stime) * (1000000000LL / ticks_per_second);
}

// The peak starts from a real reading before the thread exists, so an early take_peak has a value
// to return.
committed_sampler::committed_sampler() : m_peak(memory_now().committed)
{
    m_thread = std::thread([this] {
        while (!m_stop.load()) {
            const std::uint64_t committed = memory_now().committed;
            std::uint64_t seen = m_peak.load();
            // A failed exchange reloads seen, so the loop retries only while this sample is still
            // the larger.
            while (committed > seen && !m_peak.compare_exchange_weak(seen, committed)) {
            }
            // Stored from inside the thread because thread_cpu_ns measures its caller.
            m_own_cpu.store(thread_cpu_ns());
            sleep_ms(10);
        }
    });
}

committed_sampler::~committed_sampler()
{
    // The flag must be set before the join, which may then wait out one last sleep of the sampler.
    m_stop.store(true);
    m_thread.join();
}

std::uint64_t committed_sampler::take_peak()
{
    const std::uint64_t present = memory_now().committed;
    // Reading the old peak and restarting it is one atomic step, so no sample falls between them.
    // The comparison below covers growth since the last sample: a peak of 80 with 90 present
    // returns 90.
    const std::uint64_t peak = m_peak.exchange(present);
    return peak > present ? peak : present;
}

}  // namespace bench
