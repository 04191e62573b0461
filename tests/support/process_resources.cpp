/*
 * Takes readings of the calling process's threads, mapped regions and memory. On Windows the
 * region count and the committed bytes share one walk over the address space, while the threads
 * come from a system-wide snapshot. On Linux the figures come from text files under /proc/self.
 * Nothing is kept between calls, so each reading stands alone.
 */
#include "support/process_resources.h"

#if defined(_WIN32)
#define PSAPI_VERSION 2
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <vector>
#else
#include <cstdio>
#include <cstdlib>
#include <cstring>
#endif

namespace vo::test {

#if defined(_WIN32)

std::size_t process_thread_count()
{
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    // The snapshot holds the threads of every process, whatever process id it was given, so the
    // owner of each entry is compared.
    const DWORD own = GetCurrentProcessId();
    std::size_t count = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == own)
            ++count;
    CloseHandle(snapshot);
    return count;
}

namespace {

// Calls `visit` for every run of pages that VirtualQuery reports.
template <class Visit>
void for_each_run(Visit visit)
{
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    auto* address = static_cast<char*>(system.lpMinimumApplicationAddress);
    auto* const end = static_cast<char*>(system.lpMaximumApplicationAddress);
    MEMORY_BASIC_INFORMATION run{};
    while (address < end && VirtualQuery(address, &run, sizeof run) == sizeof run) {
        visit(run);
        address = static_cast<char*>(run.BaseAddress) + run.RegionSize;
    }
}

}  // namespace

std::size_t process_region_count()
{
    std::size_t count = 0;
    // The comparison adds 1 for a committed run and 0 for a reserved or free one.
    for_each_run([&](const MEMORY_BASIC_INFORMATION& run) { count += run.State == MEM_COMMIT; });
    return count;
}

std::size_t committed_bytes()
{
    std::size_t total = 0;
    for_each_run([&](const MEMORY_BASIC_INFORMATION& run) {
        if (run.State == MEM_COMMIT && run.Type == MEM_PRIVATE)
            total += run.RegionSize;
    });
    return total;
}

std::size_t reservable_bytes()
{
    constexpr std::size_t block = 1 << 20;
    std::vector<void*> reserved;
    // Reserving up front keeps push_back from allocating while the probe holds the address space,
    // and the capacity bounds the loop: at 4096 blocks the result stops at 4096 * 1 MiB = 4 GiB,
    // even if more is free.
    reserved.reserve(4096);
    for (void* next; reserved.size() < reserved.capacity() &&
                     (next = VirtualAlloc(nullptr, block, MEM_RESERVE, PAGE_NOACCESS)) != nullptr;)
        reserved.push_back(next);
    // MEM_RELEASE requires a size of 0 and gives back the whole block.
    for (void* region : reserved)
        VirtualFree(region, 0, MEM_RELEASE);
    return reserved.size() * block;
}

std::size_t resident_bytes()
{
    PROCESS_MEMORY_COUNTERS counters{};
    return K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters) ? counters.WorkingSetSize : 0;
}

#else

namespace {

// A "Name:  N ..." line of /proc/self/status, its number; 0 when absent.
std::size_t status_field(const char* name)
{
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr)
        return 0;
    const std::size_t length = std::strlen(name);
    // Stays 0 when no line matches; for "Threads: 7" strtoul skips the blank and gives 7.
    std::size_t value = 0;
    // The character at `length` is looked at only after that many characters have matched, so it
    // lies within the text just read.
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::strncmp(line, name, length) == 0 && line[length] == ':')
            value = std::strtoul(line + length + 1, nullptr, 10);
    std::fclose(status);
    return value;
}

}  // namespace

std::size_t process_thread_count() { return status_field("Threads"); }

// The kernel gives this field in kB, hence the factor.
std::size_t committed_bytes() { return status_field("VmData") * 1024; }

std::size_t reservable_bytes() { return 0; }

std::size_t resident_bytes() { return status_field("VmRSS") * 1024; }

std::size_t process_region_count()
{
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr)
        return 0;
    std::size_t count = 0;
    // Each mapping is one line, so counting newlines counts mappings, however long a line is.
    for (int c = std::fgetc(maps); c != EOF; c = std::fgetc(maps))
        if (c == '\n')
            ++count;
    std::fclose(maps);
    return count;
}

#endif

}  // namespace vo::test
