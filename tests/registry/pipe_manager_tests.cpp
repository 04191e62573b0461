// The registry on its own, made and destroyed by the test as the library's
// load and unload make and destroy it.
#include "common/pipe_constants.h"
#include "platform/hold_points.h"
#include "registry/pipe_manager.h"
#include "support/delivery_log.h"
#include "support/eventually.h"
#include "support/name_spellings.h"
#include "support/test_bytes.h"
#include "support/raw_peer.h"
#include "support/trace_capture.h"
#include "support/unique_name.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace {

using vo::test::raw_peer;
using vo::test::trace_capture;
using vo::test::unique_pipe_name;

using vo::test::close_signal_bytes;

// Destroys a registry that still holds two open handles, then checks both what the peers received
// and the full trace text.
TEST(PipeManagerTeardown, ClosesTheHandlesLeftInOrderAndTracesWhatWasLeft)
{
    const auto first_name = unique_pipe_name("first");
    const auto second_name = unique_pipe_name("second");
    raw_peer first(first_name);
    raw_peer second(second_name);
    ASSERT_TRUE(first.valid() && second.valid());

    // Held by pointer so that the test chooses the moment of destruction, while the peers are
    // still there to receive the close signals.
    auto registry = std::make_unique<CPipeManager>();
    ASSERT_EQ(registry->OpenPipe(first_name), 0u);
    ASSERT_EQ(registry->OpenPipe(second_name), 0u);
    // Capture starts after the opens, because the list below is compared whole and their traces
    // would break the match.
    trace_capture traces;
    registry.reset();

    const auto first_events = first.wait_for_events(2);
    const auto second_events = second.wait_for_events(2);
    ASSERT_GE(first_events.size(), 1u);
    ASSERT_GE(second_events.size(), 1u);
    EXPECT_EQ(first_events[0].bytes, close_signal_bytes);
    EXPECT_EQ(second_events[0].bytes, close_signal_bytes);
    // Comparing sequence numbers across the two peers shows that the handle opened first was also
    // closed first.
    EXPECT_LT(first_events[0].sequence, second_events[0].sequence);

    // No server was created, hence 0, and the two opens give 2.
    const std::vector<std::string> expected = {
        "CPipeManager::~CPipeManager() entry\n",
        "CPipeManager::~CPipeManager() m_PipeServerList.size() = 0\n",
        "CPipeManager::~CPipeManager() m_HandleList.size() = 2\n",
        "CPipeHandleManager::ClosePipe strPipe = " + first_name + "\n",
        "CPipeHandleManager::ClosePipe strPipe = " + second_name + "\n",
        "CPipeManager::~CPipeManager() end\n",
    };
    EXPECT_EQ(traces.texts(), expected);
}

TEST(PipeManagerTraces, FailedOpenAndFailedChunkWriteAreTraced)
{
    const auto name = unique_pipe_name();
    CPipeManager registry;
    {
        trace_capture traces;
        EXPECT_EQ(registry.SendPipeMsg(name, "x", 1, 0), 2u);
        EXPECT_TRUE(traces.contains("CPipe::SendMsg VoOpenPipe error = 0x2\n"));
        // A failed open makes no handle object, so none is closed.
        EXPECT_EQ(registry.OpenPipe(name), 2u);
        EXPECT_TRUE(traces.contains("CPipeHandleManager::OpenPipe strPipe = " + name + "\n"));
        EXPECT_FALSE(traces.contains("CPipeHandleManager::ClosePipe strPipe = \n"));
    }

    auto peer = std::make_unique<raw_peer>(name);
    ASSERT_TRUE(peer->valid());
    ASSERT_EQ(registry.OpenPipe(name), 0u);
    peer.reset();
    trace_capture traces;
    const std::string framed(vo::PIPE_BUFFER_SIZE + 1, 'f');
    // The first chunk fails; the reopen then finds no server.
    EXPECT_EQ(registry.SendPipeMsg(name, framed.data(), static_cast<std::uint32_t>(framed.size()), 1), 2u);
    EXPECT_TRUE(traces.contains("CPipe::SendMsg VoWritePipe error = 0xe8\n"));
}

// A start claims its name before its first step: while it is still on its
// way (held after its probe found no server listening), a second start of the
// name from another thread, in any spelling, is refused at once, and the one
// server is registered once the first start ends.
TEST(PipeManagerServers, TwoStartsOfOneNameAtOnceGiveOneServer)
{
    namespace hp = vo::platform::hold_points;
    constexpr std::uint32_t not_returned = 0xFFFFFFFF;
    const auto name = unique_pipe_name();
    vo::test::delivery_log first_log;
    vo::test::delivery_log second_log;
    CPipeManager registry;

    hp::hold(hp::point::server_probed);
    std::atomic<std::uint32_t> first{not_returned};
    std::atomic<std::uint32_t> second{not_returned};
    std::thread first_start(
        [&] { first.store(registry.InitPipeServer(name, vo::test::delivery_log::callback, &first_log)); });
    EXPECT_TRUE(vo::test::eventually([&] { return hp::waiting(hp::point::server_probed) == 1; }));
    std::thread second_start([&] {
        second.store(registry.InitPipeServer(vo::test::swapped_ascii_case(name), vo::test::delivery_log::callback,
                                             &second_log));
    });
    // Refused, or (were the name not claimed) on its way behind the first.
    EXPECT_TRUE(vo::test::eventually(
        [&] { return second.load() != not_returned || hp::waiting(hp::point::server_probed) == 2; }));
    EXPECT_EQ(second.load(), PIPE_ERR_SERVER_EXISTS);
    EXPECT_EQ(registry.ClosePipeServer(name), PIPE_ERR_SERVER_NOT_FOUND) << "a start on its way is not listed";
    hp::release(hp::point::server_probed);
    first_start.join();
    second_start.join();
    EXPECT_EQ(first.load(), 0u);

    int closed = 0;
    while (registry.ClosePipeServer(name) == 0)
        ++closed;
    EXPECT_EQ(closed, 1) << "one server of the name";
    EXPECT_EQ(registry.InitPipeServer(name, vo::test::delivery_log::callback, &first_log), 0u)
        << "the claim ended with the start";
    EXPECT_EQ(registry.ClosePipeServer(name), 0u);
}

}  // namespace
