// Unloading the library tears down the servers still running, in the order
// in which they were started, and then closes the handles it still keeps, in
// the order in which they were opened.
#include <VoPipe.h>

#include "common/pipe_constants.h"
#include "support/delivery_log.h"
#include "support/eventually.h"
#include "support/test_bytes.h"
#include "support/raw_peer.h"
#include "support/shared_library.h"
#include "support/stalled_peer.h"
#include "support/unique_name.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using vo::test::raw_peer;
using vo::test::shared_library;
using vo::test::unique_pipe_name;

using vo::test::close_signal_bytes;
using vo::test::delivery_log;
using vo::test::of_code;

// Two raw peers play the servers and the library is only a client, so what each peer records shows
// what the unload wrote to its handle. Only the first handle carries a message, which covers both
// a used and an unused handle.
TEST(Unload, ClosesEveryKeptHandleInTheOrderOfRegistration)
{
    const auto first_name = unique_pipe_name("first");
    const auto second_name = unique_pipe_name("second");
    raw_peer first(first_name);
    raw_peer second(second_name);
    ASSERT_TRUE(first.valid() && second.valid());

    // The library is loaded at run time and its exports fetched by name, so the test decides when
    // it is unloaded and can still look at the peers afterwards.
    shared_library library(VOPIPE_LIBRARY_FILE);
    ASSERT_TRUE(library.loaded()) << VOPIPE_LIBRARY_FILE;
    const auto open = library.function<PFN_OPEN_PIPE>("OpenPipe");
    const auto send = library.function<PFN_SEND_PIPE_MSG>("SendPipeMsg");
    ASSERT_TRUE(open != nullptr && send != nullptr);
    ASSERT_EQ(open(first_name.c_str()), 0u);
    ASSERT_EQ(open(second_name.c_str()), 0u);
    ASSERT_EQ(send(first_name.c_str(), "kept", 4, 1), 0u);
    ASSERT_EQ(first.wait_for_events(1).size(), 1u);
    EXPECT_EQ(second.events().size(), 0u) << "a kept handle sends nothing before it is closed";

    ASSERT_TRUE(library.unload());

    // The first peer ends with three events: "kept", the close signal and the connection's end.
    // The second never got a message, so it has two, and its close signal is at index 0 instead of
    // 1.
    const auto first_events = first.wait_for_events(3);
    const auto second_events = second.wait_for_events(2);
    ASSERT_EQ(first_events.size(), 3u);
    ASSERT_EQ(second_events.size(), 2u);
    EXPECT_EQ(first_events[1].bytes, close_signal_bytes);
    EXPECT_EQ(second_events[0].bytes, close_signal_bytes);
    // This compares events of two different peers, so it means something only while both number
    // their events from one common sequence.
    EXPECT_LT(first_events[1].sequence, second_events[0].sequence) << "closed in the order of registration";
    EXPECT_EQ(first_events[2].what, raw_peer::event::kind::connection_end);
    EXPECT_EQ(second_events[1].what, raw_peer::event::kind::connection_end);
}

TEST(Unload, TearsDownServersInTheOrderOfRegistrationBeforeTheHandles)
{
    const auto first_name = unique_pipe_name("first");
    const auto second_name = unique_pipe_name("second");
    const auto peer_name = unique_pipe_name("peer");
    raw_peer peer(peer_name);
    ASSERT_TRUE(peer.valid());
    // The library keeps the logs' addresses as callback contexts and delivers into them during the
    // unload. Declared before the library, they are destroyed after it.
    delivery_log first_log;
    delivery_log second_log;

    shared_library library(VOPIPE_LIBRARY_FILE);
    ASSERT_TRUE(library.loaded()) << VOPIPE_LIBRARY_FILE;
    const auto init = library.function<PFN_INIT_PIPE_SERVER>("InitPipeServer");
    const auto open = library.function<PFN_OPEN_PIPE>("OpenPipe");
    ASSERT_TRUE(init != nullptr && open != nullptr);
    ASSERT_EQ(init(first_name.c_str(), delivery_log::callback, &first_log), 0u);
    ASSERT_EQ(init(second_name.c_str(), delivery_log::callback, &second_log), 0u);
    ASSERT_EQ(open(peer_name.c_str()), 0u);

    ASSERT_TRUE(library.unload());

    // Each teardown runs its server's queued deliveries before it returns:
    // the exit signal reaches the listening server, whose connection ends
    // with the close signal or with the pipe that the teardown closes.
    const auto first_notices = of_code(first_log.deliveries(), PIPE_MSG_OFFLINE);
    const auto second_notices = of_code(second_log.deliveries(), PIPE_MSG_OFFLINE);
    ASSERT_EQ(first_notices.size(), 1u);
    ASSERT_EQ(second_notices.size(), 1u);
    EXPECT_TRUE(of_code(first_log.deliveries(), PIPE_MSG_DATA).empty()) << "the exit signal is not delivered";
    EXPECT_LT(first_notices[0].sequence, second_notices[0].sequence) << "torn down in the order of registration";
    // Nothing was sent through this handle, so the peer sees just the close signal and the
    // connection's end.
    const auto peer_events = peer.wait_for_events(2);
    ASSERT_EQ(peer_events.size(), 2u);
    EXPECT_EQ(peer_events[0].bytes, close_signal_bytes);
    EXPECT_LT(second_notices[0].sequence, peer_events[0].sequence) << "handles are closed after the servers";

    EXPECT_FALSE(vo::platform::is_valid(vo::platform::open_pipe(vo::test::pipe_path(first_name).c_str())))
        << "no server listens any more";
    // 2 is the system's ERROR_FILE_NOT_FOUND: the name itself is gone. A server that still existed
    // but was occupied would give 231, ERROR_PIPE_BUSY, instead.
    EXPECT_EQ(vo::platform::last_error(), 2u);
}

// A peer that stops in the middle of a message, or writes nothing, and stays
// connected holds no unload: the library closes the server it still runs,
// and the close ends that connection whatever the peer does.
class UnloadWithAStalledPeer : public testing::TestWithParam<vo::test::stall> {};

TEST_P(UnloadWithAStalledPeer, Returns)
{
    if (!vo::test::possible_on_this_system(GetParam()))
        GTEST_SKIP() << "a Win32 pipe hands a message over whole: no writer can stop in its middle";
    const auto name = unique_pipe_name();
    delivery_log log;
    shared_library library(VOPIPE_LIBRARY_FILE);
    ASSERT_TRUE(library.loaded()) << VOPIPE_LIBRARY_FILE;
    const auto init = library.function<PFN_INIT_PIPE_SERVER>("InitPipeServer");
    ASSERT_TRUE(init != nullptr);
    ASSERT_EQ(init(name.c_str(), delivery_log::callback, &log), 0u);
    vo::test::stalled_peer peer(name, GetParam());
    ASSERT_TRUE(peer.ready());
    ASSERT_TRUE(vo::test::eventually([&] { return peer.all_taken(); }));
    // Room for the receive thread to start reading the message.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::atomic<bool> unloaded{false};
    bool unload_result = false;
    std::thread unloading([&] {
        unload_result = library.unload();
        unloaded = true;
    });
    const bool in_time = vo::test::eventually_set(unloaded, std::chrono::seconds(20));
    peer.leave();  // lets an unload that waits for the peer go, so that the test ends either way
    unloading.join();
    EXPECT_TRUE(in_time) << "the unload waited for a peer that never finished";
    EXPECT_TRUE(unload_result);
}

INSTANTIATE_TEST_SUITE_P(Unload, UnloadWithAStalledPeer, testing::ValuesIn(vo::test::every_stall),
                         [](const testing::TestParamInfo<vo::test::stall>& info) {
                             return std::string(vo::test::name_of(info.param));
                         });

}  // namespace
