// Runs in a process whose every allocation comes from the guard-page
// allocator, so that a task's allocation can be made to fail.
#include "platform/fault_injection.h"
#include "support/trace_capture.h"
#include "threads/dedicated_thread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace injection = vo::platform::fault_injection;

struct does_nothing {
    void operator()() const {}
};

TEST(DedicatedThreadAllocation, TaskThatCannotBeAllocatedGivesMinusOne)
{
    _thread threads;
    does_nothing functor;
    vo::test::trace_capture traces;
    injection::fail(injection::operation::region_allocation, 1);
    const std::intptr_t result = threads.create_thread(functor);
    injection::clear();
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(traces.texts().empty()) << "nothing traced";
    threads.clear_threads();
    EXPECT_EQ(traces.texts(), std::vector<std::string>{"_thread::clear_threads() begin, size = 0\n"})
        << "nothing was listed";
}

}  // namespace
