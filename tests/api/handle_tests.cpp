// Kept client handles: which handle a name reaches, and how a handle whose
// connection was lost is opened again.
#include <VoPipe.h>

#include "common/os_error.h"
#include "common/pipe_constants.h"
#include "platform/platform.h"
#include "support/test_bytes.h"
#include "support/pipe_end.h"
#include "support/raw_peer.h"
#include "support/unique_name.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace {

namespace err = vo::os_error;
namespace vp = vo::platform;
using vo::test::messages_of;
using vo::test::pipe_end;
using vo::test::raw_peer;
using vo::test::unique_pipe_name;
using event = raw_peer::event;

using vo::test::close_signal_bytes;

std::uint32_t send_through_handle(const std::string& name, const std::string& message)
{
    return SendPipeMsg(name.c_str(), message.data(), static_cast<std::uint32_t>(message.size()), 1);
}

// Whether `peer` got `message` within a while.
bool received(raw_peer& peer, const std::string& message, std::size_t after = 0)
{
    for (int tries = 0; tries < 100; ++tries) {
        const auto messages = messages_of(peer.events());
        for (std::size_t i = after; i < messages.size(); ++i)
            if (messages[i] == message)
                return true;
        vp::sleep_ms(50);
    }
    return false;
}

TEST(KeptHandles, TwoHandlesOfOneNameActFirstRegisteredFirst)
{
    const auto name = unique_pipe_name();
    raw_peer one(name);
    raw_peer other(name);
    ASSERT_TRUE(one.valid() && other.valid());

    ASSERT_EQ(OpenPipe(name.c_str()), 0u);
    ASSERT_EQ(send_through_handle(name, "to the first"), 0u);
    ASSERT_TRUE(received(one, "to the first") || received(other, "to the first"));
    raw_peer& first = received(one, "to the first") ? one : other;
    raw_peer& second = &first == &one ? other : one;

    ASSERT_EQ(OpenPipe(name.c_str()), 0u) << "a second handle takes the other instance";
    ASSERT_EQ(send_through_handle(name, "still the first"), 0u);
    EXPECT_TRUE(received(first, "still the first"));

    ASSERT_EQ(ClosePipeHandle(name.c_str()), 0u);
    EXPECT_TRUE(received(first, close_signal_bytes)) << "the first handle was closed";
    ASSERT_EQ(send_through_handle(name, "now the second"), 0u);
    EXPECT_TRUE(received(second, "now the second"));
    EXPECT_EQ(ClosePipeHandle(name.c_str()), 0u);
    EXPECT_TRUE(received(second, close_signal_bytes));
    EXPECT_EQ(ClosePipeHandle(name.c_str()), PIPE_ERR_CLOSE_NO_HANDLE);
}

TEST(KeptHandles, ServerThatWentAwayAndCameBackIsReachedAgain)
{
    const auto name = unique_pipe_name();
    auto peer = std::make_unique<raw_peer>(name);
    ASSERT_TRUE(peer->valid());
    ASSERT_EQ(OpenPipe(name.c_str()), 0u);
    ASSERT_EQ(send_through_handle(name, "before"), 0u);
    ASSERT_TRUE(received(*peer, "before"));

    // No server: the reopen fails with the open's error and the handle stays.
    peer.reset();
    EXPECT_EQ(send_through_handle(name, "lost"), err::file_not_found);

    // A server of that name again: the next send reopens and delivers.
    peer = std::make_unique<raw_peer>(name);
    ASSERT_TRUE(peer->valid());
    EXPECT_EQ(send_through_handle(name, "after"), 0u);
    EXPECT_TRUE(received(*peer, "after"));
    EXPECT_EQ(ClosePipeHandle(name.c_str()), 0u);
    EXPECT_TRUE(received(*peer, close_signal_bytes));
}

// A server that disconnects its instance leaves the client's writes failing
// with 233; the handle takes that for a lost connection too and reopens.
TEST(KeptHandles, HandleWhoseServerDisconnectedIsReopened)
{
    const auto name = unique_pipe_name();
    pipe_end server(vp::create_pipe_instance(vo::test::pipe_path(name).c_str(), vp::pipe_instance_kind::first));
    ASSERT_TRUE(server.valid());
    ASSERT_EQ(OpenPipe(name.c_str()), 0u);
    ASSERT_FALSE(vp::connect_pipe(server));
    ASSERT_EQ(vp::last_error(), err::pipe_connected);
    ASSERT_TRUE(vp::disconnect_pipe(server));

    // The instance listens again only once its server connects.
    std::thread listening([h = vp::handle(server)] { vp::connect_pipe(h); });
    vp::sleep_ms(200);
    EXPECT_EQ(send_through_handle(name, "again"), 0u);
    listening.join();

    char buffer[64];
    std::uint32_t read = 0;
    ASSERT_TRUE(vp::read_pipe(server, buffer, sizeof buffer, read));
    EXPECT_EQ(std::string(buffer, read), "again");
    EXPECT_EQ(ClosePipeHandle(name.c_str()), 0u);
}

}  // namespace
