// Regions of whole pages from mmap, each recorded in the table of regions:
// munmap needs the length that Win32 finds from the base alone, and the table
// tells a region's base from any other address without a system call.
#include "common/os_error.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/posix/region_table.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vo::platform {
namespace {

bool system_has_4k_pages() { return sysconf(_SC_PAGESIZE) == static_cast<long>(page_size); }

// Whether anything is mapped at the page `page`, of whatever access.
bool is_mapped(void* page)
{
    unsigned char resident = 0;
    return page != nullptr && mincore(page, page_size, &resident) == 0;
}

// The pages for `size` bytes, mapped with `protection` and recorded; null
// (error set) on failure.
void* map_region(std::size_t size, int protection)
{
    if (fault_injection::triggered(fault_injection::operation::region_allocation) || !system_has_4k_pages() ||
        size > SIZE_MAX - page_size) {
        set_last_error(os_error::not_enough_memory);
        return nullptr;
    }
    const std::size_t length = (size + page_size - 1) / page_size * page_size;
    void* mapping = mmap(nullptr, length, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        set_last_error(os_error::not_enough_memory);
        return nullptr;
    }
    // A region that its release could not find is not handed out.
    if (!posix::record_region(mapping, length)) {
        munmap(mapping, length);
        set_last_error(os_error::not_enough_memory);
        return nullptr;
    }
    return mapping;
}

}  // namespace

void* allocate_region(std::size_t size) { return map_region(size, PROT_READ | PROT_WRITE); }

// A private mapping without write access is not charged to the commit; each
// range that later becomes writable is, as a committed range on Win32.
void* reserve_region(std::size_t size) { return map_region(size, PROT_NONE); }

bool commit_pages(void* address, std::size_t size)
{
    const auto first = reinterpret_cast<std::uintptr_t>(address) & ~std::uintptr_t{page_size - 1};
    const auto end = reinterpret_cast<std::uintptr_t>(address) + size;
    const std::size_t length = (end - first + page_size - 1) & ~std::size_t{page_size - 1};
    auto* pages = reinterpret_cast<void*>(first);
    if (mprotect(pages, length, PROT_READ | PROT_WRITE) != 0) {
        set_last_error(errno == ENOMEM ? os_error::not_enough_memory : os_error::invalid_address);
        return false;
    }
    // Faulting the pages in at once costs far less than a fault per page as
    // they are first written; a kernel without it faults them in as usual.
    madvise(pages, length, MADV_POPULATE_WRITE);
    return true;
}

bool protect_page_no_access(void* page)
{
    if (mprotect(page, page_size, PROT_NONE) != 0) {
        set_last_error(os_error::invalid_address);
        return false;
    }
    return true;
}

// VirtualFree's results, each case as platform.h lists it; the address
// counts by its page. Only an address that is no region's base costs a
// system call more than the munmap, to tell 487 from 87.
bool release_region(void* address)
{
    void* base = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~std::uintptr_t{page_size - 1});
    std::size_t length = 0;
    if (!posix::take_region(base, length)) {
        set_last_error(is_mapped(base) ? os_error::invalid_address : os_error::invalid_parameter);
        return false;
    }
    if (munmap(base, length) == 0)
        return true;
    // Unmapping a region whose neighbours share its mapping splits it, which
    // the system refuses at the process's limit of mappings: the region
    // stays recorded, for a release that comes once there is room.
    set_last_error(os_error::not_enough_memory);
    posix::record_region(base, length);
    return false;
}

}  // namespace vo::platform
