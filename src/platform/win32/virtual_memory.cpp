/*
 * Takes page regions from VirtualAlloc, either writable at once or reserved first and committed
 * range by range. Windows records each region's length.
 */
#include "platform/fault_injection.h"
#include "platform/platform.h"

#include <windows.h>

namespace vo::platform {

void* allocate_region(std::size_t size)
{
    if (fault_injection::triggered(fault_injection::operation::region_allocation)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // With no preferred address, MEM_COMMIT reserves and commits in one step.
    return VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_READWRITE);
}

void* reserve_region(std::size_t size)
{
    if (fault_injection::triggered(fault_injection::operation::region_allocation)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
}

bool commit_pages(void* address, std::size_t size)
{
    // Windows widens the range to whole pages: 2 bytes at offset 4095 commit two pages.
    if (VirtualAlloc(address, size, MEM_COMMIT, PAGE_READWRITE) != nullptr)
        return true;
    // An exhausted commit limit is reported as plain lack of memory; other errors pass unchanged.
    if (GetLastError() == ERROR_COMMITMENT_LIMIT)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
}

bool protect_page_no_access(void* page)
{
    // VirtualProtect fails without a place for the former protection.
    DWORD former = 0;
    return VirtualProtect(page, page_size, PAGE_NOACCESS, &former) != FALSE;
}

// MEM_RELEASE requires size 0 and the exact base of the region.
bool release_region(void* base) { return VirtualFree(base, 0, MEM_RELEASE) != FALSE; }

}  // namespace vo::platform
