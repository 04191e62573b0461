// Runs in a process whose every allocation comes from the guard-page
// allocator, so that a server can be closed while nothing can be allocated.
#include "platform/hold_points.h"
#include "support/eventually.h"
#include "support/outage.h"
#include "support/unique_name.h"
#include "transport/pipe.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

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
    // Memory back, a close that still waited wakes its receive thread and ends.
    const bool ended = vo::test::ends_while_memory_is_out([&] { server.reset(); });
    EXPECT_TRUE(ended) << "the close waited for the receive thread while memory was out";
}

}  // namespace
