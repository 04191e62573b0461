// Servers started through the exports, as a host sees them: what the
// callback is given for each message and each end of a connection.
#include <VoPipe.h>

#include "api/test_server.h"
#include "common/pipe_constants.h"
#include "support/another_account.h"
#include "support/delivery_log.h"
#include "support/eventually.h"
#include "support/name_spellings.h"
#include "support/pipe_end.h"
#include "support/raw_peer.h"
#include "support/test_bytes.h"
#include "support/unique_name.h"
#include "support/watched_thread.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include "platform/posix/pipe_address.h"

#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;
using vo::test::chunk;
using vo::test::close_signal_bytes;
using vo::test::exit_signal_bytes;
using vo::test::delivery_log;
using vo::test::notice_error;
using vo::test::of_code;
using vo::test::open_client;
using vo::test::pattern;
using vo::test::send_one_shot;
using vo::test::test_server;
using vo::test::unique_pipe_name;
using vo::test::write_raw;
using delivery = delivery_log::delivery;

// ERROR_BROKEN_PIPE of Windows. A notice carries it when the client left without a close signal,
// where an orderly end gives 0.
constexpr std::uint32_t broken_pipe = 109;


// The result is not filtered by code, unlike that of wait_for_data below. Callers pass it through
// of_code, and the second-server test also searches it for messages that should not be there.
std::vector<delivery> wait_for_notices(delivery_log& log, std::size_t count)
{
    return log.wait_for_code(PIPE_MSG_OFFLINE, count);
}

// Keeps only the messages from what the wait returned, so indexes into the result count messages
// and are not shifted by notices.
std::vector<delivery> wait_for_data(delivery_log& log, std::size_t count)
{
    return of_code(log.wait_for_code(PIPE_MSG_DATA, count), PIPE_MSG_DATA);
}

// Every notice is 62 bytes: the name with its NUL when it has fewer than 50
// characters (otherwise all zero), 8 zero bytes, the error.
void expect_well_formed_notice(const delivery& notice, const std::string& name)
{
    // 50 bytes of name, 8 of zeros and 4 of error make 62. The assertion has to be fatal, since
    // substr(50, 8) throws on a string shorter than 50; it leaves only this helper, and the
    // calling test goes on.
    ASSERT_EQ(notice.bytes.size(), 62u);
    // A name of 49 characters is followed by one NUL. At 50 there is no room for the NUL, and the
    // expected field is 50 zeros rather than a cut name.
    const std::string expected_name =
        name.size() < 50 ? name + std::string(50 - name.size(), '\0') : std::string(50, '\0');
    EXPECT_EQ(notice.bytes.substr(0, 50), expected_name);
    EXPECT_EQ(notice.bytes.substr(50, 8), std::string(8, '\0'));
    EXPECT_EQ(notice.name, name) << "the name argument carries the whole name";
}

// A server under a name unique to the test, whose callback records into `log`.
class RunningServer : public testing::Test {
protected:
    // A fatal failure in SetUp keeps googletest from running the test body, so the tests below can
    // take a listening server for granted.
    void SetUp() override { ASSERT_EQ(server.status(), 0u); }

    // The order of these three members matters. The server is built from the name and the log, so
    // it comes last; members are destroyed in reverse, so the server also goes before the log that
    // its callback writes to.
    const std::string name = unique_pipe_name();
    delivery_log log;
    test_server server{name, log};
};

TEST_F(RunningServer, OneShotSendGivesTheMessageThenTheNoticeAndTheServerServesTheNextClient)
{
    // The s suffix keeps the embedded NUL, giving 12 bytes. Built from a plain literal the string
    // would end after "hello", and the test would not show that messages are carried by length.
    const std::string message = "hello\0server"s;
    ASSERT_EQ(send_one_shot(name, message), 0u);
    // A one-shot connection accounts for two deliveries, the message and the notice. They are
    // picked out by code instead of by position.
    const auto first = log.wait_for(2);
    ASSERT_EQ(first.size(), 2u);
    const auto data = of_code(first, PIPE_MSG_DATA);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].bytes, message);
    EXPECT_EQ(data[0].name, name);
    EXPECT_EQ(data[0].context, &log);
    const auto notice = of_code(first, PIPE_MSG_OFFLINE)[0];
    expect_well_formed_notice(notice, name);
    EXPECT_EQ(notice_error(notice), 0u) << "the close signal ended the connection";
    EXPECT_EQ(notice.context, &log);

    // The log is cumulative: the second connection brings the total to 4, and its message is the
    // data entry at index 1.
    ASSERT_EQ(send_one_shot(name, "next"), 0u);
    const auto second = log.wait_for(4);
    ASSERT_EQ(second.size(), 4u);
    EXPECT_EQ(of_code(second, PIPE_MSG_DATA)[1].bytes, "next");
}

// RunningServer already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class ChunkedMessage : public RunningServer, public testing::WithParamInterface<std::uint32_t> {};

TEST_P(ChunkedMessage, IsDeliveredOnceWhole)
{
    const std::string message = pattern(GetParam());
    ASSERT_EQ(send_one_shot(name, message), 0u);
    const auto all = log.wait_for(2);
    EXPECT_EQ(notice_error(of_code(all, PIPE_MSG_OFFLINE)[0]), 0u);
    const auto data = of_code(all, PIPE_MSG_DATA);
    ASSERT_EQ(data.size(), 1u);
    // EXPECT_TRUE on the comparison, because EXPECT_EQ would print two strings of megabytes on a
    // failure. The delivered size is reported instead.
    EXPECT_TRUE(data[0].bytes == message) << "delivered " << data[0].bytes.size() << " bytes";
}

// 0x200001 is 2097153, one byte more than 2 MiB; the other length is 5242880.
INSTANTIATE_TEST_SUITE_P(Lengths, ChunkedMessage, testing::Values(0x200001u, 5u * 1024 * 1024),
                         [](const testing::TestParamInfo<std::uint32_t>& info) {
                             // Gives names such as "2097153Bytes", unique for each length and made
                             // only of characters that googletest accepts in a test name.
                             return std::to_string(info.param) + "Bytes";
                         });

TEST_F(RunningServer, FirstChunkAloneDeliversNothing)
{
    const std::string message = pattern(0x200001);

    // A raw client writes the chunks itself, which lets the test stop between the first and the
    // second. SendPipeMsg takes the message whole and offers no such pause.
    auto client = open_client(name);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(write_raw(client, chunk(0x200001, 0, message.substr(0, vo::PIPE_CHUNK_DATA_SIZE))));
    // That nothing arrives cannot be waited for as an event, so a fixed pause gives a premature
    // delivery time to show up in the log.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(log.deliveries().empty()) << "the first chunk alone is no message";

    // The second chunk repeats the total, and its offset equals the number of bytes already sent.
    // Its data is the whole remainder, so these two chunks complete the message.
    ASSERT_TRUE(write_raw(
        client, chunk(0x200001, vo::PIPE_CHUNK_DATA_SIZE, message.substr(vo::PIPE_CHUNK_DATA_SIZE))));
    const auto delivered = log.wait_for(1);
    // Exactly one delivery can be expected here, because the connection is still open and its
    // notice follows only after the close signal below.
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].code, PIPE_MSG_DATA);
    EXPECT_TRUE(delivered[0].bytes == message);
    ASSERT_TRUE(write_raw(client, close_signal_bytes));
    EXPECT_EQ(notice_error(of_code(wait_for_notices(log, 1), PIPE_MSG_OFFLINE)[0]), 0u);
}

TEST_F(RunningServer, ExitSignalIsDroppedAndTheConnectionGoesOn)
{
    auto client = open_client(name);
    ASSERT_TRUE(client.valid());
    // The exit signal goes first on the same connection. Had it been delivered as a message or
    // ended the connection, the two deliveries awaited below would not be one message and one
    // notice with error 0.
    ASSERT_TRUE(write_raw(client, exit_signal_bytes));
    ASSERT_TRUE(write_raw(client, "after the exit signal"));
    ASSERT_TRUE(write_raw(client, close_signal_bytes));
    const auto all = log.wait_for(2);
    const auto data = of_code(all, PIPE_MSG_DATA);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].bytes, "after the exit signal");
    EXPECT_EQ(notice_error(of_code(all, PIPE_MSG_OFFLINE)[0]), 0u);
}

TEST_F(RunningServer, KeptHandleCarriesManyMessagesOverOneConnection)
{
    // The last argument of 1 in the sends below selects the handle registered here. Without this
    // call they would return PIPE_ERR_SEND_NO_HANDLE.
    ASSERT_EQ(OpenPipe(name.c_str()), 0u);
    std::vector<std::string> sent;
    for (int i = 0; i < 12; ++i) {
        sent.push_back("message " + std::to_string(i));
        ASSERT_EQ(SendPipeMsg(name.c_str(), sent.back().data(), static_cast<std::uint32_t>(sent.back().size()), 1),
                  0u);
    }
    // Twelve sends, twelve deliveries, and no notice among them. The thirteenth delivery awaited
    // below is the notice that closing the handle causes.
    const auto before_close = log.wait_for(sent.size());
    EXPECT_TRUE(of_code(before_close, PIPE_MSG_OFFLINE).empty()) << "the connection stays open";
    ASSERT_EQ(ClosePipeHandle(name.c_str()), 0u);

    const auto all = log.wait_for(sent.size() + 1);
    std::vector<std::string> delivered;
    for (const auto& one : of_code(all, PIPE_MSG_DATA))
        delivered.push_back(one.bytes);
    // Callbacks may run at once on several threads, so the order of their
    // calls is not the order of reading; each message comes exactly once.
    std::sort(delivered.begin(), delivered.end());
    // Both lists are sorted as text, so "message 10" comes before "message 2" in each. Only the
    // set of messages and how often each occurs are compared.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(delivered, sent);
    const auto notices = of_code(all, PIPE_MSG_OFFLINE);
    ASSERT_EQ(notices.size(), 1u) << "one connection";
    EXPECT_EQ(notice_error(notices[0]), 0u);
}

TEST_F(RunningServer, ClientGoneWithoutCloseSignalGivesTheErrorOfTheFailedPeek)
{
    auto client = open_client(name);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(write_raw(client, "last words"));
    // Waits for the message before the client goes, so that the disconnect happens on a connection
    // with nothing left to deliver. The log is cumulative, so the result is not needed here.
    log.wait_for(1);
    client.reset();
    const auto all = log.wait_for(2);
    ASSERT_EQ(of_code(all, PIPE_MSG_DATA).size(), 1u);
    EXPECT_EQ(notice_error(of_code(all, PIPE_MSG_OFFLINE)[0]), broken_pipe);
}

class NoticeName : public testing::TestWithParam<std::size_t> {};

TEST_P(NoticeName, HoldsTheNameOnlyBelowFiftyCharacters)
{
    // The test's unique name, shortened to a digest and filled up to the length.
    auto name = "vo-" + std::to_string(std::hash<std::string>{}(unique_pipe_name())) + "-";
    // The subtraction below is unsigned and would wrap if the name were already longer. A 64-bit
    // hash has at most 20 digits, so with "vo-" and "-" the name has at most 24 characters, well
    // under 49.
    ASSERT_LT(name.size(), GetParam());
    name += std::string(GetParam() - name.size(), 'n');
    delivery_log log;
    test_server server(name, log);
    ASSERT_EQ(server.status(), 0u);

    ASSERT_EQ(send_one_shot(name, "x"), 0u);
    const auto notices = of_code(log.wait_for(2), PIPE_MSG_OFFLINE);
    ASSERT_EQ(notices.size(), 1u);
    expect_well_formed_notice(notices[0], name);
    if (GetParam() == 49) {
        // At 49 characters the last byte of the 50-byte field is the terminating NUL, the tightest
        // fit there is.
        EXPECT_EQ(notices[0].bytes[49], '\0');
    }
}

// 49 is the longest name that the field holds, 50 the first that it does not, and 120 lies far
// beyond it.
INSTANTIATE_TEST_SUITE_P(Lengths, NoticeName, testing::Values(std::size_t{49}, std::size_t{50}, std::size_t{120}));

// One server per pipe in the process: whatever the running server is doing,
// a second start of its name, in any spelling of the pipe, is refused
// without touching it, and the running server stays the one that serves.
struct occupied_case {
    const char* name;
    // Brings the running server of `name`, which records into `log`, into
    // the state; true once it is there.
    bool (*occupy)(const std::string& name, delivery_log& log);
};

void PrintTo(const occupied_case& c, std::ostream* out) { *out << c.name; }

class SecondStart : public testing::TestWithParam<occupied_case> {};

TEST_P(SecondStart, IsRefusedAndTheOneServerGoesOnServing)
{
    const auto beyond_ascii = vo::test::letters_beyond_ascii();
    const auto base = unique_pipe_name();
    const auto name = beyond_ascii ? base + "-" + beyond_ascii->first : base;
    std::vector<std::string> spellings = {name, vo::test::swapped_ascii_case(name)};
    if (beyond_ascii)
        spellings.push_back(base + "-" + beyond_ascii->second);

    delivery_log refused_log;  // outlives every server that a wrong start would leave
    delivery_log log;
    test_server running(name, log);
    ASSERT_EQ(running.status(), 0u);
    ASSERT_TRUE(GetParam().occupy(name, log));
    for (const auto& spelling : spellings) {
        SCOPED_TRACE(spelling);
        EXPECT_EQ(InitPipeServer(spelling.c_str(), delivery_log::callback, &refused_log), PIPE_ERR_SERVER_EXISTS);
        EXPECT_EQ(InitPipeServer(spelling.c_str(), delivery_log::callback, &refused_log), PIPE_ERR_SERVER_EXISTS)
            << "tried again at once";
    }
    ClosePipeHandle(name.c_str());
    const auto before = of_code(log.deliveries(), PIPE_MSG_DATA).size();
    ASSERT_EQ(send_one_shot(name, "after"), 0u);
    const auto data = wait_for_data(log, before + 1);
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data.back().bytes, "after");

    EXPECT_EQ(running.close(), 0u);
    // A refusal made no connection: no peer left without the close signal.
    for (const auto& notice : of_code(log.deliveries(), PIPE_MSG_OFFLINE))
        EXPECT_NE(notice_error(notice), broken_pipe);
    EXPECT_TRUE(refused_log.deliveries().empty());
    int left = 0;
    while (ClosePipeServer(name.c_str()) == 0)
        ++left;
    EXPECT_EQ(left, 0) << "servers of the name besides the running one";
}

INSTANTIATE_TEST_SUITE_P(
    Occupations, SecondStart,
    testing::Values(occupied_case{"Listening", [](const std::string&, delivery_log&) { return true; }},
                    // The retry road: a host whose start was refused tries again.
                    occupied_case{"JustRefused",
                                  [](const std::string& name, delivery_log& log) {
                                      return InitPipeServer(name.c_str(), delivery_log::callback, &log) ==
                                             PIPE_ERR_SERVER_EXISTS;
                                  }},
                    occupied_case{"ServingAKeptHandle",
                                  [](const std::string& name, delivery_log& log) {
                                      return vo::test::keep_connection(name, log, "kept");
                                  }}),
    [](const testing::TestParamInfo<occupied_case>& info) { return std::string(info.param.name); });

// The registry finds its server as the pipe namespace does: under any
// spelling of the pipe's name.
TEST(Server, CloseFindsTheServerUnderAnySpellingOfThePipe)
{
    const auto name = unique_pipe_name();
    delivery_log log;
    ASSERT_EQ(InitPipeServer(name.c_str(), delivery_log::callback, &log), 0u);
    EXPECT_EQ(ClosePipeServer(vo::test::swapped_ascii_case(name).c_str()), 0u);
    EXPECT_EQ(ClosePipeServer(name.c_str()), PIPE_ERR_SERVER_NOT_FOUND);
}

// An instance of the name outside this process's servers (as another
// process's) that the start's probe cannot reach, busy with a client or
// silent, refuses the start, and keeps what is sent to the name.
TEST(Server, StartBesideAnInstanceThatTheProbeCannotReachIsRefused)
{
    const auto name = unique_pipe_name();
    vo::test::raw_peer elsewhere(name);
    ASSERT_TRUE(elsewhere.valid());
    vo::test::pipe_end occupant(vo::platform::open_pipe(vo::test::pipe_path(name).c_str()));
    ASSERT_TRUE(occupant.valid());

    delivery_log log;
    EXPECT_EQ(InitPipeServer(name.c_str(), delivery_log::callback, &log), PIPE_ERR_SERVER_EXISTS);
    EXPECT_EQ(ClosePipeServer(name.c_str()), PIPE_ERR_SERVER_NOT_FOUND) << "the refused start left a server";
    EXPECT_TRUE(log.deliveries().empty());
}

// A name whose directory another account made before this server starts
// stays that account's, as a Win32 name whose first instance another
// account made: the start is refused with PIPE_ERR_SERVER_EXISTS, and
// succeeds once the directory has gone.
TEST(Server, StartOfANameThatAnotherAccountHoldsIsRefused)
{
#if defined(_WIN32)
    GTEST_SKIP() << vo::test::why_no_other_account();
#else
    if (const char* why = vo::test::why_no_other_account())
        GTEST_SKIP() << why;
    const auto name = unique_pipe_name();
    const auto address = vo::platform::posix::pipe_address::of_path(
        vo::test::pipe_path(name).c_str(), vo::platform::posix::pipe_address::purpose::create);
    ASSERT_TRUE(address.has_value());
    const char* const directory = address->directory();
    ASSERT_EQ(mkdir(directory, 0711), 0);
    ASSERT_TRUE(vo::test::give_to_another_account(directory));

    delivery_log log;
    EXPECT_EQ(InitPipeServer(name.c_str(), delivery_log::callback, &log), PIPE_ERR_SERVER_EXISTS);
    EXPECT_EQ(ClosePipeServer(name.c_str()), PIPE_ERR_SERVER_NOT_FOUND) << "the refused start left a server";
    ASSERT_EQ(rmdir(directory), 0);
    EXPECT_EQ(InitPipeServer(name.c_str(), delivery_log::callback, &log), PIPE_SUCCESS);
    EXPECT_EQ(ClosePipeServer(name.c_str()), PIPE_SUCCESS);
#endif
}

TEST(Server, ClosingCutsAKeptConnectionAndTheHandleReopensToTheNextServer)
{
    const auto name = unique_pipe_name();
    delivery_log old_log;
    test_server old_server(name, old_log);
    ASSERT_EQ(old_server.status(), 0u);
    ASSERT_TRUE(vo::test::keep_connection(name, old_log, "before"));

    ASSERT_EQ(old_server.close(), 0u);
    // Reads the log without waiting, on purpose: close() must not return before the callbacks have
    // run, and a wait here would hide it if it did.
    const auto notices = of_code(old_log.deliveries(), PIPE_MSG_OFFLINE);
    ASSERT_EQ(notices.size(), 1u) << "queued deliveries have run when the close returns";
    EXPECT_NE(notice_error(notices[0]), 0u) << "the error of the failed peek";

    delivery_log new_log;
    test_server new_server(name, new_log);
    ASSERT_EQ(new_server.status(), 0u);
    // No OpenPipe comes between the two servers. The handle registered for the first one finds its
    // connection dead and connects anew within this send.
    EXPECT_EQ(SendPipeMsg(name.c_str(), "after", 5, 1), 0u) << "the handle reopens";
    const auto delivered = new_log.wait_for(1);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].bytes, "after");
    EXPECT_EQ(ClosePipeHandle(name.c_str()), 0u);
}

// A first callback is held until a second message has been delivered: the
// receive thread went on reading meanwhile, and a second pool thread ran.
TEST(Server, CallbacksRunOnPoolThreadsSeveralAtOnce)
{
    const auto name = unique_pipe_name();
    std::atomic<bool> second_delivered{false};
    std::atomic<bool> first_was_held{false};
    delivery_log log;
    // Set before the server starts, because pool threads call it. The flags it captures by
    // reference are declared before the log and the server, and so outlive both.
    log.on_delivery = [&](const delivery& one) {
        if (one.bytes == "first")
            first_was_held.store(vo::test::eventually_set(second_delivered, std::chrono::milliseconds(30'000)));
        else if (one.bytes == "second")
            second_delivered.store(true);
    };
    test_server server(name, log);
    ASSERT_EQ(server.status(), 0u);

    // Both sends return while the first callback may still be blocked. If callbacks ran one at a
    // time, "second" could not be delivered until the first gave up waiting, and first_was_held
    // would stay false.
    ASSERT_EQ(send_one_shot(name, "first"), 0u);
    ASSERT_EQ(send_one_shot(name, "second"), 0u);
    ASSERT_TRUE(vo::test::eventually_set(second_delivered, std::chrono::milliseconds(30'000)));
    const auto all = log.wait_for(4);
    EXPECT_TRUE(vo::test::eventually_set(first_was_held));
    const auto data = of_code(all, PIPE_MSG_DATA);
    ASSERT_EQ(data.size(), 2u);
    // The two callbacks overlapped in time, so they cannot have shared a thread.
    EXPECT_NE(data[0].thread, data[1].thread);
    for (const auto& one : all)
        EXPECT_NE(one.thread, std::this_thread::get_id()) << "never on the sender's thread";
}

}  // namespace
