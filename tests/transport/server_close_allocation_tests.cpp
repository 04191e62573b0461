// Runs in a process whose every allocation comes from the guard-page
// allocator, so that a server can be closed while nothing can be allocated.
#include "platform/fault_injection.h"
#include "platform/hold_points.h"
#include "support/eventually.h"
#include "support/unique_name.h"
#include "transport/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

namespace injection = vo::platform::fault_injection;
namespace holds = vo::platform::hold_points;

std::int32_t VOPIPE_CALL ignore_delivery(std::uint32_t, const void*, std::uint32_t, const char*, void*) { return 0; }

// The receive thread waits for a client, and neither the exit signal nor a
// client end that would end that wait can be allocated: the close still ends,
// with the receive thread stopped. The thread is held where it has its end
// lent for the connect; from there only a client or the end's close lets the
// connect return, so the close meets it waiting however the threads run.
TEST(ServerCloseWithoutMemory, EndsTheReceiveThreadsWaitForAClient)
{
    auto server = std::make_unique<CPipe>();
    holds::hold(holds::point::receive_connecting);
    ASSERT_EQ(server->InitPipeServer(vo::test::unique_pipe_name(), ignore_delivery, nullptr), 0u);
    const bool lent = vo::test::eventually([] { return holds::waiting(holds::point::receive_connecting) == 1; });
    holds::release(holds::point::receive_connecting);
    ASSERT_TRUE(lent);

    // The thread is made before the allocations fail: making it allocates.
    std::atomic<bool> start{false};
    std::atomic<bool> closed{false};
    std::thread closing([&] {
        while (!start.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server.reset();
        closed.store(true);
    });
    injection::fail(injection::operation::region_allocation, injection::forever);
    start.store(true);
    const bool ended = vo::test::eventually_set(closed);
    // Memory back, a close that still waited wakes its receive thread and ends.
    injection::clear();
    closing.join();
    EXPECT_TRUE(ended) << "the close waited for the receive thread while memory was out";
}

}  // namespace
