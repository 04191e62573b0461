#include "support/process_resources.h"

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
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
    const DWORD own = GetCurrentProcessId();
    std::size_t count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == own)
            ++count;
    CloseHandle(snapshot);
    return count;
}

std::size_t process_region_count()
{
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    auto* address = static_cast<char*>(system.lpMinimumApplicationAddress);
    auto* const end = static_cast<char*>(system.lpMaximumApplicationAddress);
    std::size_t count = 0;
    MEMORY_BASIC_INFORMATION run{};
    while (address < end && VirtualQuery(address, &run, sizeof run) == sizeof run) {
        if (run.State == MEM_COMMIT)
            ++count;
        address = static_cast<char*>(run.BaseAddress) + run.RegionSize;
    }
    return count;
}

#else

std::size_t process_thread_count()
{
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr)
        return 0;
    std::size_t count = 0;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::strncmp(line, "Threads:", 8) == 0)
            count = std::strtoul(line + 8, nullptr, 10);
    std::fclose(status);
    return count;
}

std::size_t process_region_count()
{
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr)
        return 0;
    std::size_t count = 0;
    for (int c = std::fgetc(maps); c != EOF; c = std::fgetc(maps))
        if (c == '\n')
            ++count;
    std::fclose(maps);
    return count;
}

#endif

}  // namespace vo::test
