// Regions of whole pages from mmap. munmap needs the length that Win32 finds
// from the base alone, so every region has one hidden read-only page in front
// of it that records its length.
#include "common/os_error.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vo::platform {
namespace {

struct region_header {
    std::uint64_t magic;
    std::size_t mapped_length;
};

// Marks the header of a region of ours, so that a pointer that is not a base
// is refused instead of unmapping whatever length it points at.
constexpr std::uint64_t region_magic = 0x564F50495045524Full;

bool system_has_4k_pages() { return sysconf(_SC_PAGESIZE) == static_cast<long>(page_size); }

region_header* header_of(void* base) { return reinterpret_cast<region_header*>(static_cast<char*>(base) - page_size); }

// Whether the page before `base` is the header of a region of ours. The page
// is copied by the kernel, not read in place: before a pointer that is not a
// base may lie an inaccessible page, whose read would fault.
bool is_region_base(void* base)
{
    if (reinterpret_cast<std::uintptr_t>(base) < page_size)
        return false;
    region_header header{};
    iovec local{&header, sizeof header};
    iovec remote{header_of(base), sizeof header};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof header)) {
        // A system that forbids the call (a seccomp filter) would otherwise
        // keep every region: there the header is read in place.
        if (errno != ENOSYS && errno != EPERM)
            return false;
        header = *header_of(base);
    }
    return header.magic == region_magic;
}

bool protect_header(void* mapping, int protection)
{
    return !fault_injection::triggered(fault_injection::operation::page_protection) &&
           mprotect(mapping, page_size, protection) == 0;
}

// Whether anything is mapped at the page `page`, of whatever access.
bool is_mapped(void* page)
{
    unsigned char resident = 0;
    return page != nullptr && mincore(page, page_size, &resident) == 0;
}

// The header page and the pages for `size` bytes, mapped with `protection`;
// null (error set) on failure.
void* map_region(std::size_t size, int protection)
{
    if (fault_injection::triggered(fault_injection::operation::region_allocation) || !system_has_4k_pages() ||
        size > SIZE_MAX - 2 * page_size) {
        set_last_error(os_error::not_enough_memory);
        return nullptr;
    }
    const std::size_t length = (size + page_size - 1) / page_size * page_size + page_size;
    void* mapping = mmap(nullptr, length, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        set_last_error(os_error::not_enough_memory);
        return nullptr;
    }
    // The header page is written once, then only read. Changing its
    // protection splits the mapping, which the system refuses once the
    // process has as many mappings as it may: the region is then given back
    // rather than handed out with a header that is unwritten or writable.
    const bool writable = protection != PROT_NONE || protect_header(mapping, PROT_READ | PROT_WRITE);
    if (writable) {
        auto* header = static_cast<region_header*>(mapping);
        header->magic = region_magic;
        header->mapped_length = length;
    }
    if (!writable || !protect_header(mapping, PROT_READ)) {
        munmap(mapping, length);
        set_last_error(os_error::not_enough_memory);
        return nullptr;
    }
    return static_cast<char*>(mapping) + page_size;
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
// counts by its page.
bool release_region(void* address)
{
    void* base = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~std::uintptr_t{page_size - 1});
    if (!is_region_base(base)) {
        set_last_error(is_mapped(base) ? os_error::invalid_address : os_error::invalid_parameter);
        return false;
    }
    return munmap(header_of(base), header_of(base)->mapped_length) == 0;
}

}  // namespace vo::platform
