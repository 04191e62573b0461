#include "support/crowded_process.h"

#include "support/process_resources.h"

#include <cstdint>
#include <fstream>

#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vo::test {

#if defined(_WIN32)

std::size_t room_for_servers(std::size_t) { return 0; }

crowded_process::crowded_process(std::size_t) { m_crowded = true; }
crowded_process::~crowded_process() = default;

#else

// Each server maps its threads' stacks with their guards, its receive
// buffer and every allocation beside its guard page: some 130 mappings (19
// servers started in the room of 2,560, in the debug build).
std::size_t room_for_servers(std::size_t servers) { return servers * 130; }

crowded_process::crowded_process(std::size_t room)
{
    std::size_t limit = 0;
    std::ifstream("/proc/sys/vm/max_map_count") >> limit;
    const std::size_t used = process_region_count();
    if (limit == 0 || used == 0 || used + room >= limit)
        return;
    // One reservation whose every other page is made readable: each page is
    // then a mapping of its own, as the kernel cannot merge it with a
    // neighbour of another protection.
    const std::size_t wanted = limit - used - room;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t bytes = (wanted + 1) * page;
    void* region = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED)
        return;
    m_taken = region;
    m_taken_bytes = bytes;
    auto* base = static_cast<std::uint8_t*>(region);
    for (std::size_t i = 1; i <= wanted; i += 2)
        if (mprotect(base + i * page, page, PROT_READ) != 0)
            return;
    m_crowded = true;
}

crowded_process::~crowded_process()
{
    if (m_taken != nullptr)
        munmap(m_taken, m_taken_bytes);
}

#endif

}  // namespace vo::test
