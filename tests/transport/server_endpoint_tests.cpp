// The endpoint's receive loop, called directly: an instance whose client
// came and left before the first connect is served and listens again.
#include "common/pipe_constants.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "support/delivery_log.h"
#include "support/pipe_end.h"
#include "support/test_bytes.h"
#include "support/unique_name.h"
#include "support/watched_thread.h"
#include "transport/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace {

namespace vp = vo::platform;
namespace injection = vo::platform::fault_injection;
using vo::test::delivery_log;
using vo::test::of_code;
using vo::test::pipe_end;
using vo::test::write_raw;

// The pool's four workers start, the receive thread does not: the endpoint
// has its instance, and the test makes the receive loop's calls itself.
std::unique_ptr<CPipe> endpoint_without_receive_thread(const std::string& name, delivery_log& log,
                                                       std::uint32_t& status)
{
    // One failure after four creations that succeed: the workers use up the four, and the receive
    // thread is the fifth. If the number of threads started before it changes, the 4 must change
    // too.
    injection::fail(injection::operation::thread_creation, 1, 4);
    auto endpoint = std::make_unique<CPipe>();
    status = endpoint->InitPipeServer(name, delivery_log::callback, &log);
    // Cleared before returning, so that the threads a test starts itself are not affected.
    injection::clear();
    return endpoint;
}

TEST(ServerEndpoint, ReceiveThreadThatCannotStartIsReported)
{
    delivery_log log;
    std::uint32_t status = 0;
    const auto endpoint = endpoint_without_receive_thread(vo::test::unique_pipe_name(), log, status);
    EXPECT_EQ(status, PIPE_ERR_NO_MEMORY) << "a server that would never serve must not report success";
}

TEST(ServerEndpoint, ClientGoneBeforeTheFirstConnectIsServedAndTheInstanceListensAgain)
{
    const auto name = vo::test::unique_pipe_name();
    // Declared before the endpoint and so destroyed after it: the endpoint holds the log's address
    // as its callback context.
    delivery_log log;
    std::uint32_t status = 0;
    const auto endpoint = endpoint_without_receive_thread(name, log, status);
    // Confirms that the receive thread did not start; otherwise it would compete with the test's
    // own calls for the client.
    ASSERT_EQ(status, PIPE_ERR_NO_MEMORY);

    {
        // The inner scope closes the client end before the receive loop runs, so its first connect
        // meets a client that has already gone.
        pipe_end early(vp::open_pipe(vo::test::pipe_path(name).c_str()));
        ASSERT_TRUE(early.valid()) << "a new instance accepts a client before its connect";
        ASSERT_TRUE(write_raw(early, "written before the connect"));
    }
    EXPECT_EQ(endpoint->RecvPipeMsg(), 0u) << "the disconnect succeeded";
    // Two deliveries are due, the data and the offline notice. They come from pool threads, so
    // they are picked out by code and not by position.
    const auto first = log.wait_for(2);
    const auto data = of_code(first, PIPE_MSG_DATA);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].bytes, "written before the connect");
    // 109 is the broken pipe error: this client closed its end without sending the close signal.
    EXPECT_EQ(vo::test::notice_error(of_code(first, PIPE_MSG_OFFLINE).at(0)), 109u);

    // Starts at a value other than success, so the 0 checked below can only come from the call's
    // return. The thread shares ownership and keeps the value alive for its store.
    auto served = std::make_shared<std::atomic<std::uint32_t>>(0xFFFFFFFF);
    {
        CPipe* receiving = endpoint.get();
        vo::test::watched_thread receive([receiving, served] { served->store(receiving->RecvPipeMsg()); });
        // Declared after the thread and so closed before it is waited for, even when an assertion
        // leaves the scope early; a receive loop serving this client then sees it go.
        pipe_end next;
        // The open can fail until the receive thread has the instance listening again, so it is
        // tried up to 100 times, 50 ms apart, about 5 seconds in all.
        for (int attempt = 0; attempt < 100 && !next.valid(); ++attempt) {
            next = pipe_end(vp::open_pipe(vo::test::pipe_path(name).c_str()));
            if (!next.valid())
                vp::sleep_ms(50);
        }
        ASSERT_TRUE(next.valid()) << "the instance listens again";
        ASSERT_TRUE(write_raw(next, "the next client"));
        ASSERT_TRUE(write_raw(next, vo::test::close_signal_bytes));
    }
    EXPECT_EQ(served->load(), 0u);
    // The count runs from the start of the log: two deliveries for each of the two clients.
    const auto all = log.wait_for(4);
    ASSERT_EQ(of_code(all, PIPE_MSG_DATA).size(), 2u);
    EXPECT_EQ(of_code(all, PIPE_MSG_DATA)[1].bytes, "the next client");
}

}  // namespace
