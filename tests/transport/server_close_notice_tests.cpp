// What a close delivers, and what it waits for, in each state of the
// receive thread. The close's own notice is that of the connection its exit
// signal makes: there is one only when an instance of the server takes that
// connection. Right after a connection ended the instance listens again
// only after the receive thread's pause, which a closing server never
// ends, so the exit signal's three opens, 1 s apart, find none: no notice
// of its own, and 2 s of open pauses.
#include "platform/hold_points.h"
#include "registry/pipe_manager.h"
#include "support/delivery_log.h"
#include "support/eventually.h"
#include "support/trace_capture.h"
#include "support/unique_name.h"
#include "support/watched_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

namespace {

namespace holds = vo::platform::hold_points;
using vo::test::delivery_log;
using vo::test::eventually;
using vo::test::notice_error;
using vo::test::of_code;
using namespace std::chrono_literals;

// The exit signal's two pauses between its three opens.
constexpr auto exit_signal_open_pauses = 2000ms;
constexpr std::uint32_t closed_handle = 6;
constexpr std::uint32_t broken_pipe = 109;

enum class state_at_close {
    listening,           // waiting for a client
    between_connections,  // a connection has just ended
    kept_connection,      // a kept handle is connected
};

struct close_case {
    const char* name;
    state_at_close state;
    // The notices of the close's own connection, that of its exit signal.
    std::size_t own_notices;
    bool waits_for_the_exit_signal;  // its three opens all fail
};

void PrintTo(const close_case& row, std::ostream* out) { *out << row.name; }

bool exit_signal_gave_up(const vo::test::trace_capture& traces)
{
    const auto all = traces.texts();
    return std::any_of(all.begin(), all.end(),
                       [](const std::string& text) { return text.rfind("CPipe::SendMsg VoOpenPipe error", 0) == 0; });
}

class ServerClose : public testing::TestWithParam<close_case> {};

TEST_P(ServerClose, DeliversTheNoticeOfItsExitSignalOnlyWhenAnInstanceTakesIt)
{
    const close_case& row = GetParam();
    const auto name = vo::test::unique_pipe_name();
    auto log = std::make_shared<delivery_log>();
    const std::uint64_t connects_before = holds::passes(holds::point::receive_connecting);
    ASSERT_EQ(g_PipeManager.InitPipeServer(name, delivery_log::callback, log.get()), 0u);

    std::size_t notices_before_close = 0;
    switch (row.state) {
    case state_at_close::listening:
        // The receive thread is on its way into its wait for a client; an
        // instance takes a client from its creation on.
        ASSERT_TRUE(eventually([&] { return holds::passes(holds::point::receive_connecting) > connects_before; }));
        break;
    case state_at_close::between_connections:
        holds::hold(holds::point::receive_disconnected);
        ASSERT_EQ(g_PipeManager.SendPipeMsg(name, "one", 3, 0), 0u);
        ASSERT_TRUE(eventually([] { return holds::waiting(holds::point::receive_disconnected) == 1; }));
        notices_before_close = 1;
        break;
    case state_at_close::kept_connection:
        ASSERT_EQ(g_PipeManager.OpenPipe(name), 0u);
        ASSERT_EQ(g_PipeManager.SendPipeMsg(name, "one", 3, 1), 0u);
        ASSERT_EQ(log->wait_for(1).size(), 1u);
        notices_before_close = 1;  // the cut connection's
        break;
    }

    const vo::test::trace_capture traces;
    const auto started = std::chrono::steady_clock::now();
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto close_status = std::make_shared<std::atomic<std::uint32_t>>(0xFFFFFFFF);
    {
        vo::test::watched_thread closing([name, closed, close_status] {
            close_status->store(g_PipeManager.ClosePipeServer(name));
            closed->store(true);
        });
        if (row.state == state_at_close::between_connections) {
            // The receive thread goes on only once the close is under way.
            EXPECT_TRUE(eventually([&] { return exit_signal_gave_up(traces); }, 30s));
            holds::release(holds::point::receive_disconnected);
        }
        EXPECT_TRUE(eventually([&] { return closed->load(); }, 30s));
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(close_status->load(), 0u);
    std::printf("the close took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    const auto notices = of_code(log->deliveries(), PIPE_MSG_OFFLINE);
    EXPECT_EQ(notices.size(), notices_before_close + row.own_notices);
    EXPECT_EQ(exit_signal_gave_up(traces), row.waits_for_the_exit_signal);
    if (row.waits_for_the_exit_signal) {
        EXPECT_GE(took, exit_signal_open_pauses);
    }
    for (const auto& notice : notices) {
        const std::uint32_t error = notice_error(notice);
        EXPECT_TRUE(error == 0 || error == closed_handle || error == broken_pipe) << "notice error " << error;
    }
    if (row.state == state_at_close::kept_connection) {
        EXPECT_EQ(g_PipeManager.ClosePipeHandle(name), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, ServerClose,
    testing::Values(close_case{"Listening", state_at_close::listening, 1, false},
                    close_case{"RightAfterAConnectionEnded", state_at_close::between_connections, 0, true},
                    close_case{"DuringAKeptConnection", state_at_close::kept_connection, 0, true}),
    [](const testing::TestParamInfo<close_case>& info) { return std::string(info.param.name); });

}  // namespace
