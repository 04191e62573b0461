// The server end lent to one call at a time: a close during a call takes
// effect when the call gives the end back, and a closed end is never lent.
#include "common/os_error.h"
#include "common/pipe_constants.h"
#include "platform/platform.h"
#include "support/eventually.h"
#include "support/unique_name.h"
#include "support/watched_thread.h"
#include "transport/server_pipe_end.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

namespace vp = vo::platform;
using vo::server_pipe_end;

// The handle is still open: a peek on a listening instance gives 230, a
// closed handle 6.
bool still_open(vp::handle h)
{
    std::uint32_t available = 0;
    vp::peek_pipe(h, available);
    return vp::last_error() != vo::os_error::invalid_handle;
}

TEST(ServerPipeEnd, CloseDuringACallWaitsForTheCallAndLendsNothingAfterIt)
{
    const vp::handle created =
        vp::create_pipe_instance(vo::test::pipe_path(vo::test::unique_pipe_name()).c_str(), vp::pipe_instance_kind::first);
    ASSERT_TRUE(vp::is_valid(created));
    auto end = std::make_shared<server_pipe_end>();
    end->adopt(created);
    ASSERT_TRUE(end->is_open());

    auto lent = std::make_shared<std::atomic<bool>>(false);
    auto give_back = std::make_shared<std::atomic<bool>>(false);
    {
        vo::test::watched_thread caller([end, lent, give_back] {
            const auto pipe = end->borrow(true);
            lent->store(static_cast<bool>(pipe));
            vo::test::eventually_set(*give_back);
        });
        ASSERT_TRUE(vo::test::eventually_set(*lent));
        end->close();
        EXPECT_FALSE(end->is_open());
        EXPECT_TRUE(end->closing_under_blocking_call());
        EXPECT_TRUE(still_open(created)) << "closed under the call";
        give_back->store(true);
    }
    EXPECT_FALSE(end->closing_under_blocking_call());
    EXPECT_FALSE(still_open(created)) << "closed when the call gave it back";

    const auto after = end->borrow();
    EXPECT_FALSE(after);
    EXPECT_EQ(vp::last_error(), vo::os_error::invalid_handle);
}

// The last resort of a teardown that cannot make a client: the handle is
// closed under the connect that has it, and the connect fails. Whether the
// connect was already waiting (676) or about to wait (6), it returns, and the
// end it gives back closes nothing more and lends nothing after.
TEST(ServerPipeEnd, CloseUnderABlockingCallEndsTheConnect)
{
    const vp::handle created =
        vp::create_pipe_instance(vo::test::pipe_path(vo::test::unique_pipe_name()).c_str(), vp::pipe_instance_kind::first);
    ASSERT_TRUE(vp::is_valid(created));
    auto end = std::make_shared<server_pipe_end>();
    end->adopt(created);

    end->close_under_blocking_call();
    EXPECT_TRUE(end->is_open()) << "nothing is closed under a call before a close was asked for";

    auto lent = std::make_shared<std::atomic<bool>>(false);
    auto connect_error = std::make_shared<std::atomic<std::uint32_t>>(0);
    {
        vo::test::watched_thread caller([end, lent, connect_error] {
            const auto pipe = end->borrow(true);
            lent->store(static_cast<bool>(pipe));
            const bool connected = vp::connect_pipe(pipe.get());
            connect_error->store(connected ? 0 : vp::last_error());
        });
        ASSERT_TRUE(vo::test::eventually_set(*lent));
        end->close();
        ASSERT_TRUE(end->closing_under_blocking_call());
        end->close_under_blocking_call();
    }
    EXPECT_FALSE(still_open(created));
    EXPECT_TRUE(connect_error->load() == vo::os_error::handles_closed ||
                connect_error->load() == vo::os_error::invalid_handle)
        << connect_error->load();
    EXPECT_FALSE(end->closing_under_blocking_call());
    EXPECT_FALSE(end->borrow());
}

TEST(ServerPipeEnd, CloseWithoutACallClosesAtOnce)
{
    const vp::handle created =
        vp::create_pipe_instance(vo::test::pipe_path(vo::test::unique_pipe_name()).c_str(), vp::pipe_instance_kind::first);
    ASSERT_TRUE(vp::is_valid(created));
    server_pipe_end end;
    end.adopt(created);
    {
        const auto pipe = end.borrow();
        ASSERT_TRUE(pipe);
        EXPECT_EQ(pipe.get(), created);
    }
    end.close();
    EXPECT_FALSE(still_open(created));
    EXPECT_FALSE(end.borrow());

    server_pipe_end failed;
    failed.adopt(vp::invalid_handle);
    EXPECT_FALSE(failed.is_open());
    EXPECT_FALSE(failed.borrow());
}

}  // namespace
