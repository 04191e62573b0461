// What a server makes of what a client writes that the library's own sender
// never writes: empty messages, chunks that do not fit together, chunks that
// carry a signal, a message left unfinished. Each connection ends with its
// real end status, delivers exactly the messages that it carried, and leaves
// the server serving the next client.
#include <VoPipe.h>

#include "api/test_server.h"
#include "common/pipe_constants.h"
#include "support/delivery_log.h"
#include "support/eventually.h"
#include "support/stalled_peer.h"
#include "support/test_bytes.h"
#include "support/unique_name.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include "support/emulated_client.h"

#include "support/process_resources.h"
#include "transport/delivery_bound.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using vo::test::chunk;
using vo::test::close_signal_bytes;
using vo::test::delivery_log;
using vo::test::exit_signal_bytes;
using vo::test::notice_error;
using vo::test::of_code;
using vo::test::open_client;
using vo::test::send_one_shot;
using vo::test::test_server;
using vo::test::unique_pipe_name;
using vo::test::write_raw;

constexpr std::uint32_t broken_pipe = 109;
const std::string magic = "\xF4\xF3\xF2\xF1";

// One connection of a raw client: what it writes, and whether it then just
// closes its end instead of ending with the close signal.
struct connection {
    std::vector<std::string> writes;
    bool abrupt_close = false;
};

struct peer_case {
    const char* name;
    std::vector<connection> connections;
    std::vector<std::string> delivered;  // in any order
    std::vector<std::uint32_t> notices;  // the end status of each connection
};

void PrintTo(const peer_case& c, std::ostream* out) { *out << c.name; }

class PeerInput : public testing::TestWithParam<peer_case> {};

std::vector<std::string> bytes_of(const std::vector<delivery_log::delivery>& deliveries)
{
    std::vector<std::string> bytes;
    for (const auto& one : deliveries)
        bytes.push_back(one.bytes);
    std::sort(bytes.begin(), bytes.end());
    return bytes;
}

TEST_P(PeerInput, DeliversExactlyWhatWasSentAndServesTheNextClient)
{
    const auto& c = GetParam();
    const auto name = unique_pipe_name();
    delivery_log log;
    test_server server(name, log);
    ASSERT_EQ(server.status(), 0u);

    for (std::size_t i = 0; i < c.connections.size(); ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        auto client = open_client(name);
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             !client.valid() && std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(std::chrono::milliseconds(20)))
            client = open_client(name);
        ASSERT_TRUE(client.valid()) << "the server listens again after each connection";
        for (const auto& bytes : c.connections[i].writes)
            ASSERT_TRUE(write_raw(client, bytes));
        if (c.connections[i].abrupt_close)
            client.reset();
        else
            ASSERT_TRUE(write_raw(client, close_signal_bytes));
        log.wait_for_code(PIPE_MSG_OFFLINE, i + 1);
    }

    ASSERT_EQ(send_one_shot(name, "well-formed"), 0u);
    // Callbacks run at once on several threads: a notice may come before the
    // message that preceded it. Wait for them all, and a moment for any more.
    const std::size_t every_delivery = c.delivered.size() + 1 + c.connections.size() + 1;
    log.wait_for(every_delivery);
    const auto all = log.wait_for(every_delivery + 1, 300);
    auto expected = c.delivered;
    expected.push_back("well-formed");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(bytes_of(of_code(all, PIPE_MSG_DATA)), expected);

    std::vector<std::uint32_t> ends;
    for (const auto& notice : of_code(all, PIPE_MSG_OFFLINE))
        ends.push_back(notice_error(notice));
    auto expected_ends = c.notices;
    expected_ends.push_back(0);
    EXPECT_EQ(ends, expected_ends);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerInput,
    testing::Values(
        // An empty message is skipped, and what follows it is read.
        peer_case{"EmptyMessageAfterAMessageThenGone", {{{"A", ""}, true}}, {"A"}, {broken_pipe}},
        peer_case{"EmptyMessageBeforeAMessage", {{{"", "B"}}}, {"B"}, {0}},
        peer_case{"EmptyMessagesAlone", {{{"", ""}}}, {}, {0}},
        peer_case{"EmptyMessageAloneThenGone", {{{""}, true}}, {}, {broken_pipe}},
        // A continuation must start where the received bytes end.
        peer_case{"LastChunkAfterAGapCompletesNothing", {{{chunk(10, 0, "01"), chunk(10, 8, "89")}}}, {}, {0}},
        peer_case{"OverlappingChunkCompletesNothing",
                  {{{chunk(10, 0, "01234"), chunk(10, 3, "3456789"), "after"}}},
                  {"after"},
                  {0}},
        // A chunk whose length field is not what it carries is rejected with
        // the message it would continue; a whole message after it is read.
        peer_case{"ChunkShorterThanItsLengthFieldGivesUpTheMessage",
                  {{{chunk(12, 0, "01234"), chunk({vo::PIPE_FRAME_MAGIC, 12, 5, 7, 0}, "56789"), "after",
                     chunk(4, 0, "ab"), chunk(4, 2, "cd")}}},
                  {"after", "abcd"},
                  {0}},
        peer_case{"ChunkLongerThanItsLengthFieldGivesUpTheMessage",
                  {{{chunk(10, 0, "01234"), chunk({vo::PIPE_FRAME_MAGIC, 10, 5, 4, 0}, "56789"),
                     chunk(10, 9, "9"), "after"}}},
                  {"after"},
                  {0}},
        peer_case{"ChunkLengthFieldBeyondAPipeMessageIsRejected",
                  {{{chunk({vo::PIPE_FRAME_MAGIC, 0x300000, 0, 0x200000, 0}, "0123"), "after"}}},
                  {"after"},
                  {0}},
        // A message never continues on another connection.
        peer_case{"MessageLeftUnfinishedIsNotContinuedByTheNextClient",
                  {{{chunk(10, 0, "01234")}, true}, {{chunk(10, 5, "56789")}}},
                  {},
                  {broken_pipe, 0}},
        // Put together from chunks, a message is data whatever its bytes.
        peer_case{"ChunkedCloseSignalIsDataAndTheConnectionGoesOn",
                  {{{chunk(39, 0, close_signal_bytes), "after"}}},
                  {close_signal_bytes, "after"},
                  {0}},
        peer_case{"ChunkedExitSignalIsData", {{{chunk(52, 0, exit_signal_bytes)}}}, {exit_signal_bytes}, {0}},
        peer_case{"ChunkedMagicIsData", {{{chunk(24, 0, magic + std::string(20, 'm'))}}},
                  {magic + std::string(20, 'm')}, {0}}),
    [](const testing::TestParamInfo<peer_case>& info) { return std::string(info.param.name); });

// A client may start what it never finishes and then neither write nor
// close: a server's close ends that connection all the same, and returns in
// the time that closing with any client connected takes. On Linux anyone
// can connect to an instance's socket and write what the emulation's client
// end never would (half a message, or the header of a long one alone); on
// Win32 a message is handed over whole, and only the other stalls exist.
class StalledPeer : public testing::TestWithParam<vo::test::stall> {};

TEST_P(StalledPeer, HoldsNeitherTheServerNorItsClose)
{
    if (!vo::test::possible_on_this_system(GetParam()))
        GTEST_SKIP() << "a Win32 pipe hands a message over whole: no writer can stop in its middle";
    const auto name = unique_pipe_name();
    delivery_log log;
    test_server server(name, log);
    ASSERT_EQ(server.status(), 0u);

    vo::test::stalled_peer peer(name, GetParam());
    ASSERT_TRUE(peer.ready());
    ASSERT_TRUE(vo::test::eventually([&] { return peer.all_taken(); }));
    // Room for the receive thread to reach what it makes of the bytes (a
    // read that waits for the rest of the message, on the emulation); the
    // close must end whatever it waits in.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::atomic<bool> closed{false};
    std::uint32_t status = 0xFFFFFFFF;
    const auto start = std::chrono::steady_clock::now();
    std::thread closing([&] {
        status = server.close();
        closed = true;
    });
    const bool closed_in_time = vo::test::eventually_set(closed, std::chrono::seconds(20));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    peer.leave();  // lets a server that waits for the rest go, so that the test ends either way
    closing.join();
    std::printf("the close took %.2f s\n", took.count());
    EXPECT_TRUE(closed_in_time) << "the close waited for a peer that never finished";
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(of_code(log.deliveries(), PIPE_MSG_DATA).empty());
    EXPECT_EQ(of_code(log.deliveries(), PIPE_MSG_OFFLINE).size(), 1u) << "the connection ends with one notice";
}

INSTANTIATE_TEST_SUITE_P(PeerInput, StalledPeer, testing::ValuesIn(vo::test::every_stall),
                         [](const testing::TestParamInfo<vo::test::stall>& info) {
                             return std::string(vo::test::name_of(info.param));
                         });

#if !defined(_WIN32)

// A socket connected to the door of the first instance of `name`, as the
// emulation's client end would be; -1 (with a failure) when it is not.
int connect_raw(const std::string& name)
{
    const int peer = vo::test::connect_to_first_instance(name);
    if (peer < 0)
        ADD_FAILURE() << "the instance of " << name << " did not take the connection";
    return peer;
}

bool send_all(int peer, const std::string& bytes)
{
    return send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// Whether the other end has taken every byte written to `peer`.
bool all_taken(int peer)
{
    int unread = -1;
    return ioctl(peer, SIOCOUTQ, &unread) == 0 && unread == 0;
}

// A frame's length is only the peer's word: a frame declaring 0xFFFFFFF0
// bytes costs the server one pipe buffer, not the length. The message, longer
// than the receive buffer, then ends the connection with 234, as on Win32.
TEST(DeclaredLength, AFrameOfFourGibibytesCostsTheServerOneBufferAndEndsItsConnection)
{
    if (sanitized)
        GTEST_SKIP() << "a sanitizer's own mappings make the process's memory no measure of the library's";
    const auto name = unique_pipe_name();
    delivery_log log;
    test_server server(name, log);
    ASSERT_EQ(server.status(), 0u);
    const std::size_t before = vo::test::committed_bytes();
    const int peer = connect_raw(name);
    ASSERT_GE(peer, 0);
    const unsigned char header[] = {0, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF};
    const std::size_t mebibyte = 1024 * 1024;
    ASSERT_TRUE(send_all(peer, std::string(reinterpret_cast<const char*>(header), sizeof header)));
    ASSERT_TRUE(send_all(peer, std::string(mebibyte, 'x')));
    // Taken means taken into the server's inbox: what it costs shows now.
    EXPECT_TRUE(vo::test::eventually([&] { return all_taken(peer); }, std::chrono::seconds(20)));
    const std::size_t grown = vo::test::committed_bytes() - before;
    std::printf("committed memory grew by %zu KiB with the frame's first MiB taken\n", grown / 1024);
    EXPECT_LT(grown, 256 * mebibyte);

    // The receive loop reads the message into its buffer of 2 MiB and finds
    // more: the connection ends with 234.
    std::thread rest([&] { send_all(peer, std::string(2 * mebibyte, 'y')); });
    const auto notices = log.wait_for_code(PIPE_MSG_OFFLINE, 1);
    shutdown(peer, SHUT_RDWR);  // ends a send that the server no longer reads
    rest.join();
    ::close(peer);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notice_error(notices[0]), 234u);
    EXPECT_TRUE(of_code(log.deliveries(), PIPE_MSG_DATA).empty());
}


// Empty messages behind a server held at its bound. Its receive loop reads
// nothing then, so they wait in the emulation's inbox, in the host's memory,
// which lists at most 262,144 messages (2 MiB of its list): past those the
// peer's writes wait, and once the callbacks return every one is read and the
// connection ends as usual. (On Windows such messages wait in the system's
// pipe, outside the host; the conformance suite says what each gives.)
TEST(EmptyMessagesAtTheBound, HoldTheirWriterAndLittleOfTheHostsMemory)
{
    const auto name = unique_pipe_name();
    std::atomic<bool> released{false};
    std::atomic<std::uint32_t> in_callback{0};
    delivery_log log;
    log.on_delivery = [&](const delivery_log::delivery& one) {
        if (one.code != PIPE_MSG_DATA)
            return;
        in_callback.fetch_add(1);
        vo::test::eventually_set(released, std::chrono::seconds(120));
    };
    test_server server(name, log);
    ASSERT_EQ(server.status(), 0u);
    const int peer = connect_raw(name);
    ASSERT_GE(peer, 0);
    // 8 deliveries held in the callback and one more that the receive loop
    // holds at the bound: frames of kind 0 (data) and length 16.
    constexpr std::uint32_t held_messages = vo::delivery_bound::most_deliveries + 1;
    const unsigned char data_header[] = {0, 0, 0, 0, 16, 0, 0, 0};
    for (std::uint32_t i = 0; i < held_messages; ++i)
        ASSERT_TRUE(send_all(peer, std::string(reinterpret_cast<const char*>(data_header), sizeof data_header) +
                                       std::string(16, static_cast<char>('a' + i))));
    ASSERT_TRUE(vo::test::eventually([&] { return in_callback.load() == vo::delivery_bound::most_deliveries; }));

    // Zero bytes are frames of kind 0 and length 0: empty messages, 8 bytes
    // each. Four times what the inbox lists, written in blocks of 8,192.
    constexpr std::size_t mebibyte = 1024 * 1024;
    constexpr std::size_t empties_bytes = 8 * mebibyte;
    const std::string block(64 * 1024, '\0');
    std::atomic<bool> go{false};
    std::atomic<std::size_t> sent{0};
    std::thread writer([&] {
        vo::test::eventually_set(go);
        while (sent.load() < empties_bytes && send_all(peer, block))
            sent.fetch_add(block.size());
    });
    // Measured once the writer's thread (and its stack) exists.
    const std::size_t before = vo::test::committed_bytes();
    go = true;
    // Held: the writer stops short of its end once the inbox is full, and stays.
    std::size_t seen = 0;
    const bool stopped = vo::test::eventually(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const std::size_t now = sent.load();
            const bool still = now >= 2 * mebibyte && now == seen;
            seen = now;
            return still || now >= empties_bytes;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(stopped) << "the writer neither finished nor stopped: " << seen << " bytes sent";
    EXPECT_LT(seen, empties_bytes) << "every empty message was taken by a server that reads nothing";
    if (!sanitized) {
        const std::size_t grown = vo::test::committed_bytes() - before;
        std::printf("committed memory grew by %zu KiB with %zu empty messages written\n", grown / 1024, seen / 8);
        EXPECT_LT(grown, 4 * mebibyte);
    }

    released = true;
    writer.join();
    EXPECT_EQ(sent.load(), empties_bytes);
    ::close(peer);
    const auto notices = log.wait_for_code(PIPE_MSG_OFFLINE, 1, 120'000);
    ASSERT_EQ(of_code(notices, PIPE_MSG_OFFLINE).size(), 1u);
    EXPECT_EQ(notice_error(of_code(notices, PIPE_MSG_OFFLINE)[0]), broken_pipe);
    const auto data = of_code(log.deliveries(), PIPE_MSG_DATA);
    ASSERT_EQ(data.size(), held_messages);
    for (std::uint32_t i = 0; i < held_messages; ++i)
        EXPECT_EQ(data[i].bytes.size(), 16u);
}

#endif

}  // namespace
