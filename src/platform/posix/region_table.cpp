#include "platform/posix/region_table.h"

#include "platform/fault_injection.h"
#include "platform/hold_points.h"
#include "platform/platform.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>

namespace vo::platform::posix {
namespace {

// Open addressing with linear probing, keyed by the base's page number; a
// page number of 0 marks a free slot (no region starts at address 0).
struct slot {
    std::uintptr_t page;
    std::size_t length;
};

// One page of slots to begin with; the table doubles when half full, so
// that a probe stays short, and never shrinks.
constexpr std::size_t initial_slots = page_size / sizeof(slot);

struct table {
    slot* slots = nullptr;
    std::size_t capacity = 0;  // a power of two, or 0 before the first record
    std::size_t used = 0;
};

// Constant-initialised, so that it is ready for the allocations that static
// constructors make before any constructor of this file could run.
table regions;
pthread_mutex_t regions_lock = PTHREAD_MUTEX_INITIALIZER;

// A fork takes the lock first, so that the child's copy of the table is never
// one that a thread of the parent was changing. The child, whose one thread
// is not the one that took the lock, starts with a new one.
void register_fork_handlers()
{
    static const bool registered =
        pthread_atfork(
            [] {
                hold_points::pass(hold_points::point::region_table_forking);
                pthread_mutex_lock(&regions_lock);
            },
            [] { pthread_mutex_unlock(&regions_lock); }, [] { regions_lock = PTHREAD_MUTEX_INITIALIZER; }) == 0;
    static_cast<void>(registered);
}

// Registered before the library's static objects are made, so that the
// child's handler runs first of the library's: the platform's own, which
// forgets the parent's objects, releases memory.
[[gnu::constructor(101)]] void register_fork_handlers_at_load() { register_fork_handlers(); }

class table_scope {
public:
    table_scope() { pthread_mutex_lock(&regions_lock); }
    ~table_scope() { pthread_mutex_unlock(&regions_lock); }
    table_scope(const table_scope&) = delete;
    table_scope& operator=(const table_scope&) = delete;
};

std::uintptr_t page_of(const void* base) { return reinterpret_cast<std::uintptr_t>(base) / page_size; }

// Where the probe for `page` starts: Fibonacci hashing, so that the
// neighbouring pages that regions start at spread over the table.
std::size_t home_of(std::uintptr_t page, std::size_t capacity)
{
    return static_cast<std::size_t>(static_cast<std::uint64_t>(page) * 0x9E3779B97F4A7C15ull >> 32) &
           (capacity - 1);
}

// The slot that holds `page`, or the free slot where it would go.
std::size_t find(const table& in, std::uintptr_t page)
{
    std::size_t at = home_of(page, in.capacity);
    while (in.slots[at].page != 0 && in.slots[at].page != page)
        at = (at + 1) & (in.capacity - 1);
    return at;
}

slot* map_slots(std::size_t count)
{
    void* pages = mmap(nullptr, count * sizeof(slot), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages != MAP_FAILED ? static_cast<slot*>(pages) : nullptr;
}

// Moves the table into twice the slots (the first page of them for an empty
// table); false, the table unchanged, when they cannot be mapped.
bool grow(table& in)
{
    const std::size_t capacity = in.capacity == 0 ? initial_slots : 2 * in.capacity;
    table grown{map_slots(capacity), capacity, in.used};
    if (grown.slots == nullptr)
        return false;
    for (std::size_t i = 0; i < in.capacity; ++i)
        if (in.slots[i].page != 0)
            grown.slots[find(grown, in.slots[i].page)] = in.slots[i];
    if (in.slots != nullptr)
        munmap(in.slots, in.capacity * sizeof(slot));
    in = grown;
    return true;
}

}  // namespace

bool record_region(void* base, std::size_t length)
{
    if (fault_injection::triggered(fault_injection::operation::region_record))
        return false;
    register_fork_handlers();
    table_scope locked;
    hold_points::pass(hold_points::point::region_recording);
    if (2 * (regions.used + 1) > regions.capacity && !grow(regions))
        return false;
    regions.slots[find(regions, page_of(base))] = slot{page_of(base), length};
    ++regions.used;
    return true;
}

bool take_region(void* base, std::size_t& length)
{
    const std::uintptr_t page = page_of(base);
    table_scope locked;
    if (regions.capacity == 0 || page == 0)
        return false;
    std::size_t hole = find(regions, page);
    if (regions.slots[hole].page == 0)
        return false;
    length = regions.slots[hole].length;
    --regions.used;
    // Linear probing leaves no marker where a slot was freed: each slot of
    // the run after the hole whose probe would no longer reach it moves into
    // the hole, which then moves on to where it was.
    const std::size_t mask = regions.capacity - 1;
    for (std::size_t next = (hole + 1) & mask; regions.slots[next].page != 0; next = (next + 1) & mask) {
        const std::size_t home = home_of(regions.slots[next].page, regions.capacity);
        // Whether `home` lies cyclically in (hole, next]: then the slot stays.
        const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (!stays) {
            regions.slots[hole] = regions.slots[next];
            hole = next;
        }
    }
    regions.slots[hole] = slot{0, 0};
    return true;
}

}  // namespace vo::platform::posix
