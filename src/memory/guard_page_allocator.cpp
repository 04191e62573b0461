#include "memory/guard_page_allocator.h"

#include "platform/platform.h"

#include <cstdint>
#include <limits>
#include <new>

namespace vo::memory {
namespace {

using vo::platform::page_size;

constexpr bool is_power_of_two(std::size_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Pages for the object, one more in front (page 0, never used) and the guard
// page: (pages + 1) * 4096 + 1 bytes, rounded up to whole pages by the system.
// The extra byte is what makes it take the guard page. Zero when the region's
// size does not fit in a std::size_t.
std::size_t guard_offset_for(std::size_t n)
{
    const std::size_t pages = n / page_size + (n % page_size != 0 ? 1 : 0);
    if (pages > (std::numeric_limits<std::size_t>::max() - 1) / page_size - 1)
        return 0;
    return (pages + 1) * page_size;
}

// The guard page is 4096-aligned and n <= pages * 4096, so rounding the start
// down to the alignment keeps the object within page 1 onwards.
void* object_in(void* base, std::size_t guard_offset, std::size_t n, std::size_t alignment)
{
    return static_cast<unsigned char*>(base) + ((guard_offset - n) & ~(alignment - 1));
}

void* allocate(std::size_t n, std::size_t alignment) noexcept
{
    if (!is_power_of_two(alignment) || alignment > max_guarded_alignment)
        return nullptr;
    const std::size_t guard_offset = guard_offset_for(n);
    void* base = guard_offset != 0 ? vo::platform::allocate_region(guard_offset + 1) : nullptr;
    if (base == nullptr)
        return nullptr;
    // Without its guard the object is still usable, so a refused protection
    // does not fail the allocation.
    vo::platform::protect_page_no_access(static_cast<unsigned char*>(base) + guard_offset);
    return object_in(base, guard_offset, n, alignment);
}

}  // namespace

void* guarded_allocate(std::size_t n)
{
    void* object = allocate(n, 1);
    if (object == nullptr)
        throw std::bad_alloc();
    return object;
}

void* guarded_allocate_nothrow(std::size_t n) noexcept { return allocate(n, 1); }

void* guarded_allocate_aligned(std::size_t n, std::size_t alignment)
{
    void* object = allocate(n, alignment);
    if (object == nullptr)
        throw std::bad_alloc();
    return object;
}

void* guarded_allocate_aligned_nothrow(std::size_t n, std::size_t alignment) noexcept
{
    return allocate(n, alignment);
}

void* guarded_reserve(std::size_t n) noexcept
{
    // Reserved pages are inaccessible until committed: page 0 and the guard
    // page never are.
    const std::size_t guard_offset = guard_offset_for(n);
    void* base = guard_offset != 0 ? vo::platform::reserve_region(guard_offset + 1) : nullptr;
    return base != nullptr ? object_in(base, guard_offset, n, 1) : nullptr;
}

bool guarded_commit(void* buffer, std::size_t offset, std::size_t length) noexcept
{
    return length == 0 || vo::platform::commit_pages(static_cast<unsigned char*>(buffer) + offset, length);
}

void guarded_release(void* object) noexcept
{
    if (object == nullptr)
        return;
    // Every object starts in page 1 of its region (an object of 0 bytes at the
    // start of the guard page, which is page 1 as well).
    const std::uintptr_t page = reinterpret_cast<std::uintptr_t>(object) & ~std::uintptr_t{page_size - 1};
    vo::platform::release_region(reinterpret_cast<void*>(page - page_size));
}

}  // namespace vo::memory
