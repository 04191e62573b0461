// One allocation and release of the library's guard-page allocator (a fresh
// region of whole pages, its last page made inaccessible, given back whole)
// against the least that the system needs for the same: the raw calls that
// map a region, protect its guard page and unmap it, in the same run.
#include "bench_run.h"
#include "system_counters.h"

#include "memory/guard_page_allocator.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstring>
#include <vector>

namespace bench {
namespace {

volatile unsigned char sink;

constexpr std::size_t page = 4096;

// The object's pages and the guard page, as the allocator lays them out.
std::size_t raw_length(std::size_t size) { return (size + page - 1) / page * page + page; }

#if defined(_WIN32)
unsigned char* raw_allocate(std::size_t size)
{
    const std::size_t length = raw_length(size);
    auto* base = static_cast<unsigned char*>(VirtualAlloc(nullptr, length, MEM_COMMIT, PAGE_READWRITE));
    DWORD former = 0;
    if (base == nullptr || !VirtualProtect(base + length - page, page, PAGE_NOACCESS, &former))
        return nullptr;
    return base + length - page - size;
}

void raw_release(unsigned char* object, std::size_t size)
{
    VirtualFree(object + size + page - raw_length(size), 0, MEM_RELEASE);
}
#else
unsigned char* raw_allocate(std::size_t size)
{
    const std::size_t length = raw_length(size);
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED || mprotect(static_cast<unsigned char*>(base) + length - page, page, PROT_NONE) != 0)
        return nullptr;
    return static_cast<unsigned char*>(base) + length - page - size;
}

void raw_release(unsigned char* object, std::size_t size)
{
    munmap(object + size + page - raw_length(size), raw_length(size));
}
#endif

// Nanoseconds per allocation, write of its first and last byte, and release,
// over one batch of `pairs`; -1 when an allocation failed.
template <class Allocate, class Release>
double time_batch(int pairs, std::size_t size, Allocate allocate, Release release)
{
    const std::int64_t start = now_ns();
    for (int i = 0; i < pairs; ++i) {
        auto* bytes = static_cast<unsigned char*>(allocate(size));
        if (bytes == nullptr)
            return -1;
        bytes[0] = static_cast<unsigned char>(i);
        bytes[size - 1] = static_cast<unsigned char>(i);
        sink = bytes[size / 2];
        release(bytes, size);
    }
    return static_cast<double>(now_ns() - start) / pairs;
}

// Batches of the allocator and of the raw calls alternate, so that both meet
// the same state of the machine.
void add_pair(const run_options& options, figure_table& table, std::size_t size, const std::string& what, int pairs)
{
    const int batches = repetitions(options, 7, 3);
    std::vector<double> guarded;
    std::vector<double> raw;
    std::string failure;
    for (int batch = 0; batch < batches && failure.empty(); ++batch) {
        const double guarded_ns = time_batch(pairs, size, vo::memory::guarded_allocate_nothrow,
                                             [](void* object, std::size_t) { vo::memory::guarded_release(object); });
        const double raw_ns = time_batch(pairs, size, raw_allocate, raw_release);
        if (guarded_ns < 0 || raw_ns < 0)
            failure = "an allocation failed";
        guarded.push_back(guarded_ns);
        raw.push_back(raw_ns);
    }
#if defined(_WIN32)
    const std::string floor_from = "VirtualAlloc, VirtualProtect of the guard page, VirtualFree, same run";
#else
    const std::string floor_from = "mmap, mprotect of the guard page, munmap, same run";
#endif
    table.add({"guard-page allocation and release, " + what, "ns", guarded, median(raw), floor_from, failure});
}

}  // namespace

double fresh_pages_cpu_ms_per_mib(std::size_t size)
{
    std::vector<double> samples;
    constexpr std::size_t step = 0x200000;
    for (int repetition = 0; repetition < 5; ++repetition) {
        const std::int64_t start = process_cpu_ns();
        auto* bytes = static_cast<unsigned char*>(vo::memory::guarded_reserve(size));
        if (bytes == nullptr)
            return -1;
        for (std::size_t offset = 0; offset < size; offset += step) {
            // The last piece may be short: 5 MiB is committed as 2, 2 and 1 MiB.
            const std::size_t length = std::min(step, size - offset);
            if (!vo::memory::guarded_commit(bytes, offset, length))
                return -1;
            // Writing every byte makes the system back the pages with real memory, so that cost is
            // counted too.
            std::memset(bytes + offset, 0x5A, length);
        }
        vo::memory::guarded_release(bytes);
        // Nanoseconds become milliseconds and bytes become MiB: 3,000,000 ns for 5 MiB is 0.6 ms
        // per MiB.
        samples.push_back(static_cast<double>(process_cpu_ns() - start) * 1e-6 / (static_cast<double>(size) / 0x100000));
    }
    return median(samples);
}

void add_allocator_figures(const run_options& options, figure_table& table)
{
    table.heading("allocator (memory/guard_page_allocator.h)");
    const int scale = options.short_run ? 10 : 1;
    add_pair(options, table, 64, "64 B", 5000 / scale);
    add_pair(options, table, 0x100000, "1 MiB", 2000 / scale);
}

}  // namespace bench
