// The stress run's own checks: a message that is not whole is seen as such,
// the callback keeps what identifies each delivery, and the accounting finds
// every kind of fault that it counts.
#include "stress/accounting.h"
#include "stress/delivery_ledger.h"
#include "stress/send_plan.h"
#include "stress/stress_message.h"
#include "support/unique_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace vo::stress;

constexpr std::uint64_t seed = 42;

// Holds the seed fixed, so that a check varies only the bytes and the server they are said to have
// reached.
bool intact(const std::string& bytes, std::uint32_t server)
{
    return message_intact(seed, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), server);
}

TEST(StressMessage, IsWholeOnlyAsSentAndToItsServer)
{
    // 1 and 23 are shorter than the header, 24 is a header alone, 25 adds a single byte of body,
    // and largest_raw + 1 no longer fits one raw message.
    for (const std::uint32_t length : {1u, 23u, 24u, 25u, 4096u, largest_raw + 1}) {
        SCOPED_TRACE(length);
        const message_id id{3, 17, 5, length};
        const std::string message = make_message(seed, id);
        ASSERT_EQ(message.size(), length);
        EXPECT_EQ(message_key(seed, id), message.substr(0, header_size));
        EXPECT_TRUE(intact(message, 5));
        if (length < header_size)
            continue;  // all of it is its key
        EXPECT_FALSE(intact(message, 4)) << "another server";
        // The first four offsets lie in the header; the last is the header's own end at length 24
        // and the only body byte at length 25. Flipping one bit guarantees that the byte really
        // changes.
        for (const std::uint32_t at : {0u, 9u, 16u, 20u, length - 1}) {
            std::string damaged = message;
            damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
            EXPECT_FALSE(intact(damaged, 5)) << "byte " << at;
        }
        // Left out at 24, where cutting a byte leaves 23, a message too short for a whole header.
        if (length > header_size) {
            EXPECT_FALSE(intact(message.substr(0, length - 1), 5)) << "one byte short";
        }
    }
    EXPECT_NE(make_message(seed, {3, 17, 5, 100}), make_message(seed, {3, 18, 5, 100}));
    EXPECT_NE(make_message(seed, {3, 17, 5, 100}), make_message(seed + 1, {3, 17, 5, 100}));
}

TEST(StressPlan, SendsEveryMessageOnceStartingWithAnEdgeSize)
{
    // Senders 0 and 5 have the smallest and the largest one-shot share, 25 + 25 * (0 % 3) = 25
    // percent and 25 + 25 * (5 % 3) = 75 percent. Their first sizes are 1 and 2 * chunk_payload =
    // 4194264.
    for (const std::uint32_t sender : {0u, 5u}) {
        const auto plan = plan_sends({seed, sender, 300, 7});
        std::uint32_t next = 0;
        bool one_shot = false, kept = false;
        for (const auto& batch : plan) {
            EXPECT_LT(batch.server, 7u);
            // A kept batch has no lower bound here: it draws at least 2 sends, but the last batch
            // is cut to the messages that remain, which may be 1.
            EXPECT_TRUE(batch.kept_handle ? batch.sends.size() <= 12 : batch.sends.size() == 1);
            (batch.kept_handle ? kept : one_shot) = true;
            for (const auto& send : batch.sends) {
                // The counter runs on across batches, so a gap, a repeat or a swap anywhere in the
                // plan fails.
                EXPECT_EQ(send.sequence, next++);
                EXPECT_GE(send.size, 1u);
                EXPECT_LE(send.size, 3 * chunk_payload);
            }
        }
        EXPECT_EQ(next, 300u);
        EXPECT_TRUE(one_shot && kept);
        // Works without the plan's modulo because both senders are below the number of edge sizes.
        EXPECT_EQ(plan.front().sends.front().size, edge_sizes[sender]);
    }
}

TEST(StressLedger, KeepsWhatIdentifiesEachDeliveryAndCountsNotices)
{
    delivery_ledger ledger(seed);
    void* server = ledger.context_for(2, "stress-server");
    const std::string whole = make_message(seed, {1, 9, 2, 300});
    std::string damaged = whole;
    // Byte 200 lies behind the header, so the damaged copy keeps the same key and differs only in
    // being intact or not.
    damaged[200] = static_cast<char>(damaged[200] ^ 0x80);
    PIPE_OFFLINE_INFO notice{};
    std::strcpy(notice.szPipeName, "stress-server");
    notice.dwError = 109;

    delivery_ledger::callback(PIPE_MSG_DATA, whole.data(), 300, "stress-server", server);
    delivery_ledger::callback(PIPE_MSG_DATA, damaged.data(), 300, "stress-server", server);
    delivery_ledger::callback(PIPE_MSG_OFFLINE, &notice, sizeof notice, "stress-server", server);
    // One byte less than the structure makes this notice malformed, and its error 109 is not
    // counted a second time.
    delivery_ledger::callback(PIPE_MSG_OFFLINE, &notice, sizeof notice - 1, "stress-server", server);
    // This call names a pipe other than the context's and the next has an unknown code; both count
    // as wrong calls and add no message, though the bytes are whole.
    delivery_ledger::callback(PIPE_MSG_DATA, whole.data(), 300, "another-server", server);
    delivery_ledger::callback(0x11012, whole.data(), 300, "stress-server", server);

    const auto seen = ledger.snapshot();
    ASSERT_EQ(seen.messages.size(), 2u);
    EXPECT_EQ(seen.messages[0].server, 2u);
    EXPECT_EQ(seen.messages[0].length, 300u);
    EXPECT_EQ(seen.messages[0].key, whole.substr(0, header_size));
    EXPECT_TRUE(seen.messages[0].intact);
    EXPECT_FALSE(seen.messages[1].intact);
    EXPECT_EQ(seen.notices_by_error, (std::map<std::uint32_t, std::uint64_t>{{109, 1}}));
    EXPECT_EQ(seen.malformed_notices, 1u);
    EXPECT_EQ(seen.wrong_calls, 2u);
    // The ledger holds two messages, the damaged one included, so waiting for three fails and
    // waiting for two succeeds.
    EXPECT_FALSE(ledger.wait_for(3, 0, 10));
    EXPECT_TRUE(ledger.wait_for(2, 0, 10));
}

// Sender 1 sends sequence 0 and 1 (status 0) and 2 (failed, 231), all to
// server 0; each case changes what arrived.
struct accounting_case {
    const char* name;
    std::vector<delivered_message> arrived;
    std::function<void(const tally&)> check;
};

// GoogleTest calls this to show the parameter; without it a failure would print the raw bytes of
// the structure.
void PrintTo(const accounting_case& one, std::ostream* out) { *out << one.name; }

// The key is always that of a message meant for server 0, while `server` is where it turned up:
// arrival(0, 30, 1) is a message for server 0 seen at server 1. `whole` only sets the flag, the
// key stays undamaged.
delivered_message arrival(std::uint32_t sequence, std::uint32_t length, std::uint32_t server = 0, bool whole = true)
{
    return {server, length, message_key(seed, {1, sequence, 0, length}), whole};
}

// Length 5 is shorter than the header, so sequence 1 has to be matched by a shortened key. The
// kept handle took 4 attempts to open and was closed with status 0.
const sender_outcome three_sends{1, 3,
                                 {{{0, 0, send_mode::one_shot, 30, 0},
                                   {1, 0, send_mode::kept, 5, 0},
                                   {2, 0, send_mode::one_shot, 40, 231}},
                                  {{0, 4, 0}},
                                  {{0, 0}}}};

class StressAccounting : public testing::TestWithParam<accounting_case> {};

// The checks before the case's own depend on the report alone, so they hold whatever arrived.
TEST_P(StressAccounting, CountsEachSendAgainstWhatArrived)
{
    ledger_snapshot seen;
    seen.messages = GetParam().arrived;
    const tally counts = account(seed, {three_sends}, seen);
    EXPECT_EQ(counts.attempted, 3u);
    EXPECT_EQ(counts.sent_ok, 2u);
    EXPECT_EQ(counts.failed_sends, (std::map<std::string, std::uint64_t>{{"one-shot 231", 1}}));
    EXPECT_EQ(counts.closed_connections, 2u) << "one one-shot send and one kept handle closed";
    EXPECT_EQ(counts.incomplete_reports, 0u);
    GetParam().check(counts);
}

const accounting_case accounting_cases[] = {
    {"AllDelivered", {arrival(0, 30), arrival(1, 5)},
     [](const tally& t) {
         EXPECT_EQ(t.delivered, 2u);
         EXPECT_EQ(t.lost + t.duplicated + t.corrupted + t.unexpected + t.delivered_after_failure, 0u);
     }},
    {"OneLost", {arrival(1, 5)},
     [](const tally& t) {
         EXPECT_EQ(t.delivered, 1u);
         EXPECT_EQ(t.lost, 1u);
     }},
    {"OneTwice", {arrival(0, 30), arrival(1, 5), arrival(1, 5)},
     [](const tally& t) {
         // The first arrival of sequence 1 counts as delivered and only the second as a duplicate.
         EXPECT_EQ(t.delivered, 2u);
         EXPECT_EQ(t.duplicated, 1u);
     }},
    {"OneDamaged", {arrival(0, 30, 0, false), arrival(1, 5)},
     [](const tally& t) {
         // The key still leads to its send, so the two successful sends divide into one delivered
         // and one corrupted, with none lost.
         EXPECT_EQ(t.delivered, 1u);
         EXPECT_EQ(t.corrupted, 1u);
         EXPECT_EQ(t.lost, 0u);
     }},
    {"OneAtAnotherServer", {arrival(0, 30, 1), arrival(1, 5)},
     [](const tally& t) {
         // One misplaced message counts on both sides: its send finds no arrival at server 0, and
         // the arrival at server 1 finds no send.
         EXPECT_EQ(t.lost, 1u);
         EXPECT_EQ(t.unexpected, 1u);
     }},
    {"OneOfAnotherLength", {arrival(0, 31), arrival(1, 5)},
     [](const tally& t) {
         // 31 bytes do not match the 30 that were sent, so the same pair of faults appears.
         EXPECT_EQ(t.lost, 1u);
         EXPECT_EQ(t.unexpected, 1u);
     }},
    {"TheFailedOneToo", {arrival(0, 30), arrival(1, 5), arrival(2, 40)},
     [](const tally& t) {
         EXPECT_EQ(t.delivered, 2u);
         // Sequence 2 was reported as failed with 231 yet arrived; it gets a count of its own and
         // leaves delivered at 2.
         EXPECT_EQ(t.delivered_after_failure, 1u);
         EXPECT_EQ(t.duplicated + t.unexpected, 0u);
     }},
};

// The names become part of the test names, so they must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(Cases, StressAccounting, testing::ValuesIn(accounting_cases),
                         [](const testing::TestParamInfo<accounting_case>& info) { return info.param.name; });

TEST(StressAccounting, FindsAReportWithASequenceMissing)
{
    sender_outcome short_one = three_sends;
    // Four planned against sequences 0, 1 and 2 leaves 3 missing.
    short_one.planned = 4;
    EXPECT_EQ(account(seed, {short_one}, {}).incomplete_reports, 1u);
    sender_outcome repeated = three_sends;
    // The sequences are now 0, 1, 1: as many lines as planned, so comparing the counts alone would
    // not notice that 2 is missing.
    repeated.report.sends[2].sequence = 1;
    EXPECT_EQ(account(seed, {repeated}, {}).incomplete_reports, 1u);
}

TEST(StressReport, ReadsBackWhatWasWrittenAndRefusesAnythingElse)
{
    const auto path = std::filesystem::temp_directory_path() / (vo::test::unique_pipe_name() + ".txt");
    {
        // The inner block ends the writer's life, which closes the file before it is read.
        report_writer report(path.string());
        report.opened({3, 7, 0});
        report.sent({0, 3, send_mode::kept, 2097153, 0});
        report.sent({1, 3, send_mode::unopened, 12, 231});
        report.closed({3, 0});
    }
    const auto read = read_report(path.string());
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->sends.size(), 2u);
    EXPECT_EQ(read->sends[0].size, 2097153u);
    EXPECT_EQ(read->sends[1].mode, send_mode::unopened);
    EXPECT_EQ(read->sends[1].status, 231u);
    ASSERT_EQ(read->opens.size(), 1u);
    EXPECT_EQ(read->opens[0].attempts, 7u);
    ASSERT_EQ(read->closes.size(), 1u);

    // The temporary stream is destroyed at the end of this statement, so the line is in the file
    // before the next read. The four earlier lines are still good, yet the unknown mode makes the
    // whole report unreadable.
    std::ofstream(path, std::ios::app) << "send 2 3 sideways 12 0\n";
    EXPECT_FALSE(read_report(path.string()).has_value());
    std::filesystem::remove(path);
}

}  // namespace
