/*
 * Sets fault plans for region allocations and thread creations and checks that the calls they
 * choose fail, with the right error, while the rest go through. A test calls fail, then failures,
 * which makes real platform calls one by one through call and returns a true for each that failed,
 * to be compared with the expected pattern. Two atomic counters tie thread creations to runs of
 * their procedure, and failures waits for them to agree before it returns, so threads of one step
 * do not spill into the next.
 */
#include "common/os_error.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

// Where gtest looks for the printer of an `operation`.
namespace vo::platform::fault_injection {
// Any value but region_allocation prints as thread_creation; a third operation would need a branch
// here, in name_of and in call.
void PrintTo(operation op, std::ostream* out)
{
    *out << (op == operation::region_allocation ? "region_allocation" : "thread_creation");
}
}  // namespace vo::platform::fault_injection

namespace vo::platform {
namespace {

using namespace std::chrono_literals;
using fault_injection::operation;

// The threads created and the runs of their procedure, to show that a failed
// creation runs nothing.
std::atomic<int> threads_created{0};
std::atomic<int> procedure_runs{0};

std::uint32_t VO_THREAD_PROC_CALL count_run(void*)
{
    procedure_runs.fetch_add(1);
    return 0;
}

bool every_created_thread_ran_once()
{
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (procedure_runs.load() < threads_created.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    // Equality, not "at least": the loop also stops when runs exceed creations, which is how a
    // creation that reported failure yet ran its procedure is caught. With no thread created, 0
    // equals 0 at once.
    return procedure_runs.load() == threads_created.load();
}

// One call of `op`: whether it succeeded, and the error it left when not.
struct outcome {
    bool succeeded;
    std::uint32_t error;
};

outcome call(operation op)
{
    // Clears any earlier error, so that an error found after a failure was left by this very call.
    set_last_error(0);
    if (op == operation::region_allocation) {
        void* region = allocate_region(page_size);
        // The error is read before release_region, which may set its own.
        const outcome result{region != nullptr, last_error()};
        if (region != nullptr)
            release_region(region);
        return result;
    }
    const handle thread = create_thread(&count_run, nullptr, nullptr);
    EXPECT_NE(thread, invalid_handle) << "a failed creation gives 0";
    const outcome result{thread != null_handle, last_error()};
    if (thread != null_handle) {
        // The new thread may run before this line counts it. That does no harm, since the counters
        // are compared only after the calls are done. Closing the handle does not stop the thread.
        threads_created.fetch_add(1);
        close_handle(thread);
    }
    return result;
}

// The hooks are process-wide: nothing else in this program allocates regions
// or creates threads through the platform layer while a test runs, and every
// test starts and ends with no plan.
class FaultInjectionTest : public testing::Test {
protected:
    void SetUp() override
    {
        fault_injection::clear();
        threads_created.store(0);
        procedure_runs.store(0);
    }
    void TearDown() override { fault_injection::clear(); }

    // Makes `calls` calls of `op` and tells which of them failed, each with
    // error 8; waits for the procedures of the threads that were created.
    static std::vector<bool> failures(operation op, int calls)
    {
        std::vector<bool> failed;
        for (int i = 0; i < calls; ++i) {
            const outcome result = call(op);
            failed.push_back(!result.succeeded);
            if (!result.succeeded) {
                EXPECT_EQ(result.error, os_error::not_enough_memory) << "call " << i;
            }
        }
        EXPECT_TRUE(every_created_thread_ran_once())
            << "procedure runs: " << procedure_runs.load() << " of " << threads_created.load();
        return failed;
    }
};

// Becomes part of a test name, so the texts must differ and hold no spaces.
const char* name_of(operation op) { return op == operation::region_allocation ? "RegionAllocation" : "ThreadCreation"; }

struct plan {
    std::uint32_t count;
    std::uint32_t skip;
};

void PrintTo(const plan& chosen, std::ostream* out) { *out << "fail " << chosen.count << " skip " << chosen.skip; }

class FaultPlanTest : public FaultInjectionTest, public testing::WithParamInterface<std::tuple<operation, plan>> {};

TEST_P(FaultPlanTest, FailsExactlyTheChosenCalls)
{
    const auto [op, chosen] = GetParam();
    fault_injection::fail(op, chosen.count, chosen.skip);
    // Three calls beyond the plan show that it ends by itself. For count 3 and skip 1 that makes 7
    // calls: one succeeds, three fail, three succeed.
    const int calls = static_cast<int>(chosen.skip + chosen.count) + 3;
    std::vector<bool> expected(calls, false);
    for (std::uint32_t i = chosen.skip; i < chosen.skip + chosen.count; ++i)
        expected[i] = true;
    EXPECT_EQ(failures(op, calls), expected);
}

INSTANTIATE_TEST_SUITE_P(FaultInjectionTest, FaultPlanTest,
                         testing::Combine(testing::Values(operation::region_allocation, operation::thread_creation),
                                          testing::Values(plan{1, 0}, plan{2, 0}, plan{1, 2}, plan{3, 1})),
                         [](const auto& info) {
                             const plan chosen = std::get<1>(info.param);
                             return std::string(name_of(std::get<0>(info.param))) + "Fail" +
                                    std::to_string(chosen.count) + "Skip" + std::to_string(chosen.skip);
                         });

class FaultOperationTest : public FaultInjectionTest, public testing::WithParamInterface<operation> {};

TEST_P(FaultOperationTest, ForeverFailsEveryCallUntilClear)
{
    fault_injection::fail(GetParam(), fault_injection::forever);
    EXPECT_EQ(failures(GetParam(), 20), std::vector<bool>(20, true));
    fault_injection::clear();
    EXPECT_EQ(failures(GetParam(), 2), std::vector<bool>(2, false));
}

TEST_P(FaultOperationTest, ClearEndsAPlanPartWay)
{
    // Cleared while failing and while skipping: neither goes on.
    fault_injection::fail(GetParam(), 3);
    // One of three failures is used up here; the two left over would show in the next calls if
    // clear kept them.
    EXPECT_EQ(failures(GetParam(), 1), std::vector<bool>{true});
    fault_injection::clear();
    EXPECT_EQ(failures(GetParam(), 3), std::vector<bool>(3, false));
    fault_injection::fail(GetParam(), 1, 2);
    // One of two skips is used up. Were the plan still alive, the next three calls would give
    // false, true, false.
    EXPECT_EQ(failures(GetParam(), 1), std::vector<bool>{false});
    fault_injection::clear();
    EXPECT_EQ(failures(GetParam(), 3), std::vector<bool>(3, false));
}

TEST_P(FaultOperationTest, APlanForOneOperationLeavesTheOtherAlone)
{
    const operation other =
        GetParam() == operation::region_allocation ? operation::thread_creation : operation::region_allocation;
    fault_injection::fail(GetParam(), fault_injection::forever);
    EXPECT_EQ(failures(other, 2), std::vector<bool>(2, false));
    // Shows that the plan was still in force while the other operation succeeded.
    EXPECT_EQ(failures(GetParam(), 1), std::vector<bool>{true});
}

TEST_P(FaultOperationTest, CallsOfEveryThreadCount)
{
    // The skipped call is another thread's; the failure is then this one's.
    fault_injection::fail(GetParam(), 1, 1);
    outcome elsewhere{};
    std::thread([&] { elsewhere = call(GetParam()); }).join();
    EXPECT_TRUE(elsewhere.succeeded);
    // The join fixes the order: the other thread's call used the skip. Counting per thread would
    // give false, true here instead.
    EXPECT_EQ(failures(GetParam(), 2), (std::vector<bool>{true, false}));
}

TEST_P(FaultOperationTest, CountsEveryCallFailedOrNot)
{
    // Only the difference is checked, so the count need not start at zero.
    const std::uint64_t before = fault_injection::calls(GetParam());
    fault_injection::fail(GetParam(), 1, 1);
    // The three calls are one skipped, one failed and one after the plan's end, and all must be
    // counted.
    failures(GetParam(), 3);
    EXPECT_EQ(fault_injection::calls(GetParam()) - before, 3u);
}

INSTANTIATE_TEST_SUITE_P(FaultInjectionTest, FaultOperationTest,
                         testing::Values(operation::region_allocation, operation::thread_creation),
                         [](const auto& info) { return std::string(name_of(info.param)); });

}  // namespace
}  // namespace vo::platform
