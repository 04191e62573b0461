// A callback that sends, beside a host thread that sends a large message to
// the callback's own server. The host's send holds its locks (the one-shot
// send lock, or the kept handle's) while its chunks are written, and the
// server reads them only while it is not held at its delivery bound by the
// callback. Every such callback must return, and every send with it.
//
// The interleaving is forced, not hoped for: the callback of the server's
// first message waits until the host's sender is about to write a chunk of
// the large message, so holding its locks, and only then sends.
#include "common/os_error.h"
#include "platform/hold_points.h"
#include "registry/pipe_manager.h"
#include "support/delivery_log.h"
#include "support/eventually.h"
#include "support/test_bytes.h"
#include "support/unique_name.h"
#include "support/watched_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace holds = vo::platform::hold_points;
using vo::test::delivery_log;
using vo::test::eventually;
using vo::test::eventually_set;
using vo::test::of_code;
using namespace std::chrono_literals;

constexpr std::uint32_t kept_handle = 1;
constexpr std::uint32_t one_shot = 0;

// 3 chunks; 16 MiB more than the pipe and the system's buffers together
// take while the server reads nothing.
constexpr std::size_t large_size = 5u * 1024 * 1024;
constexpr std::size_t larger_size = 16u * 1024 * 1024;
constexpr std::uint64_t chunks_of_large = 3;

enum class target { own_server, other_server };

struct send_case {
    const char* name;
    std::int32_t host_road;      // how the host thread sends to the server
    std::int32_t callback_road;  // how the callback sends
    target to;
    // The host sends a second, larger message right behind the first: the
    // server holds the first at its bound while the second is written.
    bool second_message;
    std::uint32_t expected;  // what the callback's send gives
};

// What the test shares with the callback and the host's thread, which may
// outlive a failed test.
struct shared_state {
    delivery_log own_log;
    delivery_log other_log;
    std::string own;
    std::string other;
    std::atomic<bool> first_running{false};
    std::atomic<bool> go{false};
    std::atomic<bool> callback_done{false};
    std::atomic<std::uint32_t> callback_status{0xFFFFFFFF};
    std::atomic<bool> host_done{false};
    std::atomic<std::uint32_t> host_status{0xFFFFFFFF};
};

std::uint32_t send(const std::string& name, const std::string& bytes, std::int32_t road)
{
    return g_PipeManager.SendPipeMsg(name, bytes.data(), static_cast<std::uint32_t>(bytes.size()), road);
}

void PrintTo(const send_case& row, std::ostream* out) { *out << row.name; }

class SendFromCallback : public testing::TestWithParam<send_case> {};

TEST_P(SendFromCallback, ReturnsBesideAHostThreadThatSendsALargeMessage)
{
    const send_case& row = GetParam();
    auto state = std::make_shared<shared_state>();
    state->own = vo::test::unique_pipe_name("own");
    state->other = vo::test::unique_pipe_name("other");
    const std::string callback_message = "from the callback";
    state->own_log.on_delivery = [state, row, callback_message](const delivery_log::delivery& one) {
        if (one.bytes != "first")
            return;
        state->first_running = true;
        eventually_set(state->go, 60s);
        const std::string& name = row.to == target::own_server ? state->own : state->other;
        state->callback_status = send(name, callback_message, row.callback_road);
        state->callback_done = true;
    };
    ASSERT_EQ(g_PipeManager.InitPipeServer(state->own, delivery_log::callback, &state->own_log), 0u);
    ASSERT_EQ(g_PipeManager.InitPipeServer(state->other, delivery_log::callback, &state->other_log), 0u);
    const bool host_keeps_a_handle = row.host_road == kept_handle;
    const bool callback_keeps_a_handle = row.callback_road == kept_handle && row.to == target::other_server;
    if (host_keeps_a_handle) {
        ASSERT_EQ(g_PipeManager.OpenPipe(state->own), 0u);
    }
    if (callback_keeps_a_handle) {
        ASSERT_EQ(g_PipeManager.OpenPipe(state->other), 0u);
    }

    ASSERT_EQ(send(state->own, "first", row.host_road), 0u);
    ASSERT_TRUE(eventually_set(state->first_running));

    const std::string large = vo::test::pattern(large_size);
    const std::string larger = vo::test::pattern(larger_size);
    const std::uint64_t passes_before = holds::passes(holds::point::chunk_writing);
    {
        vo::test::watched_thread host([state, row, large, larger] {
            std::uint32_t status = send(state->own, large, row.host_road);
            if (status == 0 && row.second_message)
                status = send(state->own, larger, row.host_road);
            state->host_status = status;
            state->host_done = true;
        });
        // The host's sender holds its locks from here on: it is about to
        // write the first chunk of its (last) message.
        const std::uint64_t chunks_before = row.second_message ? chunks_of_large + 1 : 1;
        const bool sending = eventually(
            [&] { return holds::passes(holds::point::chunk_writing) >= passes_before + chunks_before; }, 30s);
        EXPECT_TRUE(sending) << "the host's sender never came to the chunk it holds its locks for";
        state->go = true;

        EXPECT_TRUE(eventually_set(state->callback_done, 60s)) << "the callback's send never returned";
        EXPECT_EQ(state->callback_status.load(), row.expected);
        EXPECT_TRUE(eventually_set(state->host_done, 60s)) << "the host's send never returned";
        EXPECT_EQ(state->host_status.load(), 0u);
    }

    // Everything that was sent arrives, in full.
    const std::size_t own_messages = 2 + (row.second_message ? 1 : 0) +
                                     (row.to == target::own_server && row.expected == 0 ? 1 : 0);
    const auto own_data = of_code(state->own_log.wait_for_code(PIPE_MSG_DATA, own_messages, 60'000), PIPE_MSG_DATA);
    ASSERT_EQ(own_data.size(), own_messages);
    EXPECT_EQ(own_data[1].bytes.size(), large_size);
    EXPECT_TRUE(own_data[1].bytes == large) << "the large message arrived altered";
    if (row.to == target::other_server) {
        const auto other_data = of_code(state->other_log.wait_for_code(PIPE_MSG_DATA, 1), PIPE_MSG_DATA);
        ASSERT_EQ(other_data.size(), 1u);
        EXPECT_EQ(other_data[0].bytes, callback_message);
    }

    if (callback_keeps_a_handle) {
        EXPECT_EQ(g_PipeManager.ClosePipeHandle(state->other), 0u);
    }
    if (host_keeps_a_handle) {
        EXPECT_EQ(g_PipeManager.ClosePipeHandle(state->own), 0u);
    }
    EXPECT_EQ(g_PipeManager.ClosePipeServer(state->own), 0u);
    EXPECT_EQ(g_PipeManager.ClosePipeServer(state->other), 0u);
    // No callback runs any more: the state may go. A test that failed
    // before here leaves it to a callback that may still come.
    state->own_log.on_delivery = nullptr;
}

// A callback's one-shot send to its own server finds the server's one
// instance busy with the host's connection, which the server cannot end
// before the callback returns: its open attempts give up with 231. So does
// a callback that sends through the very handle on which the host writes a
// second message, which the server reads only after the callback returns.
INSTANTIATE_TEST_SUITE_P(
    Roads, SendFromCallback,
    testing::Values(
        send_case{"HostOneShotCallbackOneShotToAnotherServer", one_shot, one_shot, target::other_server, false, 0},
        send_case{"HostOneShotCallbackOneShotToItsOwnServer", one_shot, one_shot, target::own_server, false,
                  vo::os_error::pipe_busy},
        send_case{"HostOneShotCallbackHandleToAnotherServer", one_shot, kept_handle, target::other_server, false, 0},
        send_case{"HostHandleCallbackOneShotToAnotherServer", kept_handle, one_shot, target::other_server, false, 0},
        send_case{"HostHandleCallbackOneShotToItsOwnServer", kept_handle, one_shot, target::own_server, false,
                  vo::os_error::pipe_busy},
        send_case{"HostHandleCallbackHandleToAnotherServer", kept_handle, kept_handle, target::other_server, false, 0},
        send_case{"HostHandleCallbackThroughTheSameHandle", kept_handle, kept_handle, target::own_server, false, 0},
        send_case{"HostHandleSecondMessageCallbackThroughTheSameHandle", kept_handle, kept_handle,
                  target::own_server, true, vo::os_error::pipe_busy}),
    [](const testing::TestParamInfo<send_case>& info) { return std::string(info.param.name); });

}  // namespace
