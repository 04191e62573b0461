// The registry on its own, made and destroyed by the test as the library's
// load and unload make and destroy it.
#include "common/pipe_constants.h"
#include "registry/pipe_manager.h"
#include "support/test_bytes.h"
#include "support/raw_peer.h"
#include "support/trace_capture.h"
#include "support/unique_name.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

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
        // No peer exists yet, so both calls fail with 2, the Windows code for a file that is not
        // found.
        trace_capture traces;
        EXPECT_EQ(registry.SendPipeMsg(name, "x", 1, 0), 2u);
        EXPECT_TRUE(traces.contains("CPipe::SendMsg VoOpenPipe error = 0x2\n"));
        // The handle object of a failed open is destroyed with its empty name.
        EXPECT_EQ(registry.OpenPipe(name), 2u);
        EXPECT_TRUE(traces.contains("CPipeHandleManager::OpenPipe strPipe = " + name + "\n"));
        EXPECT_TRUE(traces.contains("CPipeHandleManager::ClosePipe strPipe = \n"));
    }

    // Held by pointer so that the server end can vanish while the registry still keeps its open
    // handle.
    auto peer = std::make_unique<raw_peer>(name);
    ASSERT_TRUE(peer->valid());
    ASSERT_EQ(registry.OpenPipe(name), 0u);
    peer.reset();
    trace_capture traces;
    // One byte more than the buffer size, so the message cannot go out as a single full buffer.
    const std::string framed(vo::PIPE_BUFFER_SIZE + 1, 'f');
    // The first chunk fails; the reopen then finds no server.
    EXPECT_EQ(registry.SendPipeMsg(name, framed.data(), static_cast<std::uint32_t>(framed.size()), 1), 2u);
    // 0xe8 is 232, the Windows error for a pipe that is being closed. It appears only in the
    // trace, since the call returns the 2 of the failed reopen.
    EXPECT_TRUE(traces.contains("CPipe::SendMsg VoWritePipe error = 0xe8\n"));
}

}  // namespace
