/*
 * Reads the process's own memory figures from the system: on Windows by walking the address space
 * and asking for the working set, on Linux from two fields of /proc/self/status.
 */
#include "support/process_memory.h"

#if defined(_WIN32)
#define PSAPI_VERSION 2
#include <windows.h>
#include <psapi.h>
#else
#include <fstream>
#include <string>
#endif

namespace vo::test {

#if defined(_WIN32)

std::size_t committed_bytes()
{
    std::size_t total = 0;
    MEMORY_BASIC_INFORMATION region{};
    // Each step starts where the last region ended; the walk ends when VirtualQuery fails past the
    // highest user address.
    for (auto* address = static_cast<unsigned char*>(nullptr);
         VirtualQuery(address, &region, sizeof region) == sizeof region;
         address = static_cast<unsigned char*>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
            total += region.RegionSize;
    }
    return total;
}

std::size_t resident_bytes()
{
    PROCESS_MEMORY_COUNTERS counters{};
    return K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters) ? counters.WorkingSetSize : 0;
}

#else

namespace {

// A "Vm...:  N kB" line of /proc/self/status, in bytes.
std::size_t status_field(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The colon is compared too, so that a longer field name does not match. "VmRSS:  2048 kB"
        // gives 2048 * 1024 = 2097152, as stoull skips the blanks and stops at the unit.
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
    return 0;
}

}  // namespace

std::size_t committed_bytes() { return status_field("VmData"); }

std::size_t resident_bytes() { return status_field("VmRSS"); }

#endif

}  // namespace vo::test
