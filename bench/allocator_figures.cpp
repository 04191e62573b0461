// One allocation of the library's guard-page allocator (a fresh region of
// whole pages, its last page made inaccessible, given back whole) against the
// system's allocator, for a small object and for a buffer of the library's
// 2 MiB pipe size.
#include "bench_run.h"
#include "system_counters.h"

#include "memory/guard_page_allocator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bench {
namespace {

volatile unsigned char sink;

// Nanoseconds per allocation, write of its first and last byte, and release.
template <class Allocate, class Release>
std::vector<double> time_pairs(int batches, int pairs, std::size_t size, Allocate allocate, Release release,
                               std::string& failure)
{
    // Each batch gives one sample, the mean cost of a pair, so the two clock reads are spread over
    // all its pairs: 2000 pairs in 5 ms count as 2500 ns each.
    std::vector<double> samples;
    for (int batch = 0; batch < batches; ++batch) {
        const std::int64_t start = now_ns();
        for (int i = 0; i < pairs; ++i) {
            auto* bytes = static_cast<unsigned char*>(allocate(size));
            if (bytes == nullptr) {
                // The samples of earlier batches are still returned, but the text in `failure` is
                // what marks the row as failed.
                failure = "an allocation failed";
                return samples;
            }
            bytes[0] = static_cast<unsigned char>(i);
            // `size` must be at least 1 here, or this index would wrap around.
            bytes[size - 1] = static_cast<unsigned char>(i);
            // The volatile store keeps the compiler from dropping the writes, or the whole malloc
            // and free pair, as having no effect.
            sink = bytes[size / 2];
            release(bytes);
        }
        samples.push_back(static_cast<double>(now_ns() - start) / pairs);
    }
    return samples;
}

void add_pair(const run_options& options, figure_table& table, std::size_t size, const std::string& what,
              int guarded_pairs, int system_pairs)
{
    const int batches = repetitions(options, 7, 3);
    // Both runs share this text, so a failure of either allocator fails the whole row.
    std::string failure;
    const auto guarded = time_pairs(batches, guarded_pairs, size, vo::memory::guarded_allocate_nothrow,
                                    vo::memory::guarded_release, failure);
    const auto system = time_pairs(batches, system_pairs, size, std::malloc, std::free, failure);
    // The system's median is the row's floor, so the ratio column tells how many times dearer a
    // guarded pair is.
    table.add({"guard-page allocation and release, " + what, "ns", guarded, median(system),
               "the system's malloc and free of the same size, same run", failure});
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
    // A short run does a tenth of the pairs, 200 guarded ones of 64 bytes instead of 2000. Samples
    // are per pair, so the two allocators may run different counts.
    const int scale = options.short_run ? 10 : 1;
    add_pair(options, table, 64, "64 B", 2000 / scale, 200000 / scale);
    add_pair(options, table, 0x200000, "2 MiB", 500 / scale, 2000 / scale);
}

}  // namespace bench
