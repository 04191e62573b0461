/*
 * Keeps one failure plan and one call counter per operation in atomics that all threads share. A
 * test stores a plan; each query then counts itself and uses up one step of that plan without a
 * lock. The write-pause flag is independent of both.
 */
#include "platform/fault_injection.h"

#include <atomic>

namespace vo::platform::fault_injection {
namespace {

// Must name the last enumerator, or indexing by a later one would overrun both arrays.
constexpr int operation_count = static_cast<int>(operation::pipe_wait_mode) + 1;

// Skip count in the high half, failure count in the low half, so that one
// compare-and-swap decides a call.
std::atomic<std::uint64_t> plans[operation_count];
std::atomic<std::uint64_t> call_counts[operation_count];
std::atomic<bool> write_pauses_left_out{false};

std::atomic<std::uint64_t>& plan_of(operation op) { return plans[static_cast<int>(op)]; }

}  // namespace

void fail(operation op, std::uint32_t count, std::uint32_t skip)
{
    plan_of(op).store(std::uint64_t{skip} << 32 | count);
}

void clear()
{
    // Call counts and the write-pause flag keep their values.
    for (auto& plan : plans)
        plan.store(0);
}

void skip_write_pauses(bool skip) { write_pauses_left_out.store(skip); }

bool write_pauses_skipped() { return write_pauses_left_out.load(); }

std::uint64_t calls(operation op) { return call_counts[static_cast<int>(op)].load(); }

bool triggered(operation op)
{
    call_counts[static_cast<int>(op)].fetch_add(1);
    auto& plan = plan_of(op);
    std::uint64_t current = plan.load();
    // With skip 1 and count 2, successive calls return false, true, true, then false.
    for (;;) {
        const auto skip = static_cast<std::uint32_t>(current >> 32);
        const auto count = static_cast<std::uint32_t>(current);
        if (skip == 0 && count == 0)
            return false;
        std::uint64_t next;
        if (skip > 0)
            next = std::uint64_t{skip - 1} << 32 | count;
        else
            next = count == forever ? current : count - 1;
        // A failed exchange reloads `current`, so the call is decided afresh.
        if (next == current || plan.compare_exchange_weak(current, next))
            return skip == 0;
    }
}

}  // namespace vo::platform::fault_injection
