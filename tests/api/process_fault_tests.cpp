// Faults across processes: a sender or a server process that dies part way,
// and a server closed while slow callbacks still have messages queued.
#include <VoPipe.h>

#include "api/test_server.h"
#include "support/child_process.h"
#include "support/delivery_log.h"
#include "support/eventually.h"
#include "support/marker_file.h"
#include "support/test_bytes.h"
#include "support/unique_name.h"
#include "transport/delivery_bound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vo::test::child_process;
using vo::test::delivery_log;
using vo::test::marker_file;
using vo::test::notice_error;
using vo::test::of_code;
using vo::test::send_one_shot;
using vo::test::test_server;
using vo::test::unique_pipe_name;

constexpr auto child_start_deadline = 30s;

// 21 chunks: over 2 s of pauses after the writes, so that a kill 1 s after
// the send begins lands well inside the message.
constexpr std::size_t chunked_length = std::size_t{40} << 20;

std::vector<std::size_t> lengths(const std::vector<delivery_log::delivery>& deliveries)
{
    std::vector<std::size_t> all;
    for (const auto& one : deliveries)
        all.push_back(one.bytes.size());
    return all;
}

std::uint32_t send_through_handle(const std::string& name, const std::string& bytes)
{
    return SendPipeMsg(name.c_str(), bytes.data(), static_cast<std::uint32_t>(bytes.size()), 1);
}

// Sends a chunked message one-shot to `name`, first marking `token` when it
// is about to send.
VO_CHILD_ROUTINE(send_chunked_message)
{
    if (arguments.size() != 2)
        return 2;
    const std::string message = vo::test::pattern(chunked_length);
    if (!marker_file::reach(arguments[1]))
        return 3;
    return send_one_shot(arguments[0], message) == 0 ? 0 : 1;
}

TEST(ProcessFaults, SenderKilledInsideAChunkedMessageDeliversNothingOfIt)
{
    const auto name = unique_pipe_name();
    delivery_log log;
    test_server server(name, log);
    ASSERT_EQ(server.status(), 0u);

    marker_file sending(unique_pipe_name("sending"));
    child_process sender("send_chunked_message", {name, sending.token()});
    ASSERT_TRUE(sender.started());
    ASSERT_TRUE(sending.wait(child_start_deadline));
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(sender.kill(), child_process::killed) << "the sender was still inside its message";

    ASSERT_TRUE(vo::test::eventually([&] { return !of_code(log.deliveries(), PIPE_MSG_OFFLINE).empty(); }))
        << "the broken connection was noticed";
    const std::string next = "from-the-next-client";
    EXPECT_EQ(send_one_shot(name, next), 0u);
    ASSERT_TRUE(vo::test::eventually([&] { return of_code(log.deliveries(), PIPE_MSG_OFFLINE).size() >= 2; }))
        << "the next client's connection ended";
    ASSERT_EQ(server.close(), 0u);  // every delivery already queued has run

    const auto all = log.deliveries();
    const auto data = of_code(all, PIPE_MSG_DATA);
    ASSERT_EQ(lengths(data), std::vector<std::size_t>{next.size()}) << "only the next client's message";
    EXPECT_TRUE(data[0].bytes == next);
    const auto notices = of_code(all, PIPE_MSG_OFFLINE);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_NE(notice_error(notices[0]), 0u) << "the killed sender's connection broke";
    EXPECT_EQ(notice_error(notices[1]), 0u) << "the next client ended with the close signal";
    EXPECT_LT(notices[0].sequence, data[0].sequence);
}

// Serves `name` until killed, marking `token` when a message arrives; ends
// by itself after a minute so that a failed test leaves nothing behind.
VO_CHILD_ROUTINE(serve_until_killed)
{
    if (arguments.size() != 2)
        return 2;
    delivery_log log;
    log.on_delivery = [&](const delivery_log::delivery& one) {
        if (one.code == PIPE_MSG_DATA)
            marker_file::reach(arguments[1]);
    };
    if (InitPipeServer(arguments[0].c_str(), delivery_log::callback, &log) != 0)
        return 3;
    std::this_thread::sleep_for(60s);
    return 4;
}

TEST(ProcessFaults, KeptHandleFailsPromptlyAfterItsServerIsKilledAndReachesTheNextServer)
{
    const auto name = unique_pipe_name();
    marker_file delivered(unique_pipe_name("delivered"));
    child_process serving("serve_until_killed", {name, delivered.token()});
    ASSERT_TRUE(serving.started());
    ASSERT_TRUE(vo::test::eventually([&] { return OpenPipe(name.c_str()) == 0; }, child_start_deadline));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(send_through_handle(name, "before-the-kill"), 0u);
    ASSERT_TRUE(delivered.wait(child_start_deadline)) << "the server process received them";
    ASSERT_EQ(serving.kill(), child_process::killed);

    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NE(send_through_handle(name, "to-a-dead-server"), 0u) << "send " << i;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "send " << i;
    }

    delivery_log log;
    test_server server(name, log);
    ASSERT_EQ(server.status(), 0u);
    const std::string after = "to-the-new-server";
    EXPECT_EQ(send_through_handle(name, after), 0u);
    EXPECT_EQ(ClosePipeHandle(name.c_str()), 0u);
    const auto data = of_code(log.wait_for(2), PIPE_MSG_DATA);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].bytes, after);
}

TEST(ServerCloseFaults, CloseRunsEveryQueuedSlowDeliveryToItsEnd)
{
    // As many as the server takes in at once: the close stops reading, and
    // what the server has not read stays the pipe's.
    constexpr int messages = vo::delivery_bound::most_deliveries;
    const auto name = unique_pipe_name();
    std::atomic<bool> closing{false};
    std::atomic<int> finished{0};
    delivery_log log;
    // Every delivery still runs when the close begins: it waits for the
    // close, then works a while longer.
    log.on_delivery = [&](const delivery_log::delivery& one) {
        if (one.code != PIPE_MSG_DATA)
            return;
        vo::test::eventually_set(closing, 30s);
        std::this_thread::sleep_for(400ms);
        finished.fetch_add(1);
    };
    test_server server(name, log);
    ASSERT_EQ(server.status(), 0u);

    ASSERT_EQ(OpenPipe(name.c_str()), 0u);
    std::vector<std::string> sent;
    for (int i = 0; i < messages; ++i) {
        sent.push_back("slow-" + std::to_string(i));
        ASSERT_EQ(send_through_handle(name, sent.back()), 0u);
    }
    // Every message is in the callback when the close begins.
    ASSERT_EQ(log.wait_for_code(PIPE_MSG_DATA, messages).size(), static_cast<std::size_t>(messages));
    ASSERT_EQ(ClosePipeHandle(name.c_str()), 0u);
    closing.store(true);
    ASSERT_EQ(server.close(), 0u);
    EXPECT_EQ(finished.load(), messages) << "deliveries that had not ended when the close returned";

    std::vector<std::string> received;
    for (const auto& one : of_code(log.deliveries(), PIPE_MSG_DATA))
        received.push_back(one.bytes);
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, sent);
}

}  // namespace
