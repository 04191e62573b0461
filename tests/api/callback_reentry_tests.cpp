// Server operations called from inside a callback are refused, so that no
// callback ever waits for its own server's teardown.
#include <VoPipe.h>

#include "api/test_server.h"
#include "support/delivery_log.h"
#include "support/eventually.h"
#include "support/unique_name.h"
#include "support/watched_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace {

using vo::test::delivery_log;
using vo::test::of_code;
using vo::test::send_one_shot;
using vo::test::test_server;
using vo::test::unique_pipe_name;
using delivery = delivery_log::delivery;

// What a callback's own calls of the server operations gave.
struct reentry_results {
    std::atomic<std::uint32_t> close_own{0xFFFFFFFF};
    std::atomic<std::uint32_t> init_other{0xFFFFFFFF};
    std::atomic<bool> done{false};
};

void call_server_operations(const std::string& own, const std::string& other, reentry_results& results)
{
    results.init_other.store(InitPipeServer(other.c_str(), delivery_log::callback, nullptr));
    results.close_own.store(ClosePipeServer(own.c_str()));
    results.done.store(true);
}

TEST(CallbackReentry, ServerOperationsFromACallbackAreRefusedAndTheServerServesOn)
{
    const auto name = unique_pipe_name("own");
    const auto other = unique_pipe_name("other");
    reentry_results results;
    delivery_log log;
    log.on_delivery = [&](const delivery& one) {
        if (one.bytes == "close yourself")
            call_server_operations(name, other, results);
    };
    test_server server(name, log);
    ASSERT_EQ(server.status(), 0u);

    ASSERT_EQ(send_one_shot(name, "close yourself"), 0u);
    ASSERT_TRUE(vo::test::eventually_set(results.done));
    EXPECT_EQ(results.close_own.load(), PIPE_ERR_POSSIBLE_DEADLOCK);
    EXPECT_EQ(results.init_other.load(), PIPE_ERR_POSSIBLE_DEADLOCK);
    EXPECT_EQ(ClosePipeServer(other.c_str()), PIPE_ERR_SERVER_NOT_FOUND) << "nothing was started";

    ASSERT_EQ(send_one_shot(name, "still there?"), 0u);
    EXPECT_TRUE(vo::test::eventually([&] { return of_code(log.deliveries(), PIPE_MSG_DATA).size() == 2; }));
    EXPECT_EQ(server.close(), 0u);
}

// The host closes the server while a callback still runs; that callback
// then calls the server operations, which would otherwise wait for the lock
// that the closing thread holds while it waits for the callback.
TEST(CallbackReentry, ServerOperationsWhileTheServerClosesNeitherHangNorCrash)
{
    const auto name = unique_pipe_name("own");
    const auto other = unique_pipe_name("other");
    auto results = std::make_shared<reentry_results>();
    auto closing = std::make_shared<std::atomic<bool>>(false);
    delivery_log log;
    log.on_delivery = [=](const delivery& one) {
        if (one.bytes != "hold")
            return;
        vo::test::eventually_set(*closing);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the close is under way
        call_server_operations(name, other, *results);
    };
    test_server server(name, log);
    ASSERT_EQ(server.status(), 0u);

    ASSERT_EQ(send_one_shot(name, "hold"), 0u);
    ASSERT_TRUE(vo::test::eventually([&] { return !log.deliveries().empty(); }));
    auto closed = std::make_shared<std::atomic<std::uint32_t>>(0xFFFFFFFF);
    {
        vo::test::watched_thread closer([&server, closed] { closed->store(server.close()); });
        closing->store(true);
    }
    EXPECT_EQ(closed->load(), 0u);
    ASSERT_TRUE(results->done.load()) << "the held callback ran to its end before the close returned";
    EXPECT_EQ(results->close_own.load(), PIPE_ERR_POSSIBLE_DEADLOCK);
    EXPECT_EQ(results->init_other.load(), PIPE_ERR_POSSIBLE_DEADLOCK);
}

}  // namespace
