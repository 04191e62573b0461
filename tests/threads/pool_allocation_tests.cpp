// Runs in a process whose every allocation comes from the guard-page
// allocator, so that a pool can be shut down while nothing can be allocated,
// as in a host that a flood of threads has left without memory, and so that
// the regions that a push takes can be counted.
#include "platform/fault_injection.h"
#include "support/eventually.h"
#include "support/outage.h"
#include "threads/pool.h"
#include "threads/pool_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct held_task {
    std::shared_ptr<std::atomic<int>> started;
    std::shared_ptr<std::atomic<bool>> open;

    void operator()() const
    {
        ++*started;
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!open->load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
    }
};

// Four tasks on the workers and a fifth on a temporary working thread; they
// are let go as every allocation starts to fail, and the shutdown that
// follows ends without an exception.
TEST(PoolShutdownWithoutMemory, EndsWithATemporaryWorkingThreadListed)
{
    auto tasks = std::make_unique<vo::threads::pool>();
    const held_task held{std::make_shared<std::atomic<int>>(0), std::make_shared<std::atomic<bool>>(false)};
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(tasks->push(held));
    ASSERT_TRUE(vo::test::eventually([&] { return held.started->load() == 5; })) << "five tasks run at once";

    bool threw = false;
    const bool ended = vo::test::ends_while_memory_is_out([&] {
        held.open->store(true);
        try {
            tasks->shutdown();
        } catch (...) {
            threw = true;
        }
    });
    EXPECT_TRUE(ended);
    EXPECT_FALSE(threw) << "an exception left the pool's shutdown";
}

// Every region costs system calls and mappings, so a push takes one: the
// task that holds the copy of the item. The queue's storage is kept from
// push to push, and waking a parked worker allocates nothing.
TEST(PoolAllocations, APushToAPoolAtRestTakesOneRegion)
{
    using vo::platform::fault_injection::calls;
    using vo::platform::fault_injection::operation;
    vo::threads::pool tasks;
    const auto ran = std::make_shared<std::atomic<int>>(0);
    const auto count_run = [ran] { ++*ran; };
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(vo::test::eventually([&] { return vo::threads::pool_probe::at_rest(tasks); }));
        const std::uint64_t before = calls(operation::region_allocation);
        ASSERT_TRUE(tasks.push(count_run));
        const std::uint64_t regions = calls(operation::region_allocation) - before;
        ASSERT_TRUE(vo::test::eventually([&] { return ran->load() == i; }));
        // The first push also makes the queue's storage.
        if (i > 1) {
            EXPECT_EQ(regions, 1u) << "push " << i;
        }
    }
}

}  // namespace
