/*
 * Checks the byte layout of the offline notice and the life of a delivery record, which owns a
 * copy of a message until its callback has run. Copying a record or pushing it to a pool moves the
 * message out of the source, and running it calls the callback and releases the bytes. The
 * callback stores its arguments in a list shared by all the tests here; a mutex guards the list
 * because pool threads write to it.
 */
#include "platform/platform.h"
#include "support/eventually.h"
#include "threads/pool.h"
#include "transport/message_delivery.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using vo::make_offline_info;

struct offline_case {
    const char* name;
    std::size_t name_length;
    std::uint32_t error;
    std::vector<std::uint8_t> error_bytes;
};

class OfflineInfo : public testing::TestWithParam<offline_case> {};

// Reads the notice as raw bytes, since the layout is what a receiver depends on: 50 bytes of name,
// 8 reserved and 4 of error code, 62 in all.
TEST_P(OfflineInfo, HoldsTheShortNameNothingReservedAndTheErrorLittleEndian)
{
    const std::string name(GetParam().name_length, 'n');
    const PIPE_OFFLINE_INFO notice = make_offline_info(name, GetParam().error);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&notice);
    for (std::size_t i = 0; i < 50; ++i) {
        // A name needs room for its NUL within the 50 bytes. With 49 characters, byte 49 is the
        // NUL; with 50 the name is left out whole, not cut short, and all 50 bytes are zero.
        const std::uint8_t expected = name.size() < 50 && i < name.size() ? 'n' : 0;
        ASSERT_EQ(bytes[i], expected) << "name byte " << i;
    }
    for (std::size_t i = 50; i < 58; ++i)
        EXPECT_EQ(bytes[i], 0) << "reserved byte " << i;
    EXPECT_EQ(std::vector<std::uint8_t>(bytes + 58, bytes + 62), GetParam().error_bytes);
}

// The last field is the error as four bytes, lowest first: 109 is 0x6D and 232 is 0xE8, while
// 0x12345678 shows the order of all four.
INSTANTIATE_TEST_SUITE_P(
    Notices, OfflineInfo,
    testing::Values(offline_case{"ClosedByTheClient", 5, 0, {0, 0, 0, 0}},
                    offline_case{"NameOf49CharactersKeepsItsNul", 49, 109, {0x6D, 0, 0, 0}},
                    offline_case{"NameOf50CharactersIsLeftOut", 50, 0x12345678, {0x78, 0x56, 0x34, 0x12}},
                    offline_case{"LongNameIsLeftOut", 290, 232, {0xE8, 0, 0, 0}}),
    [](const testing::TestParamInfo<offline_case>& info) { return std::string(info.param.name); });

// What the callback was called with.
struct call {
    std::uint32_t code;
    std::string bytes;
    std::string name;
    void* context;
    // Tells a delivery on a pool thread from one made by the test's own thread.
    std::uint32_t thread;
};

std::mutex calls_mutex;
std::vector<call> calls;

int32_t VOPIPE_CALL recording_callback(uint32_t code, const void* data, uint32_t length, const char* name,
                                       void* context)
{
    std::lock_guard lock(calls_mutex);
    // Data and name are copied, because the record releases its message after the call and the
    // tests look at them later.
    calls.push_back({code, std::string(static_cast<const char*>(data), length), name, context,
                     vo::platform::current_thread_id()});
    return 1;
}

std::vector<call> recorded()
{
    // Returns a copy made under the lock, so a test can examine it while pool threads still add
    // calls.
    std::lock_guard lock(calls_mutex);
    return calls;
}

class DeliveryRecord : public testing::Test {
protected:
    void SetUp() override
    {
        // The list outlives each test; calls left from an earlier one would upset the counts.
        std::lock_guard lock(calls_mutex);
        calls.clear();
    }
    int context = 0;
};

TEST_F(DeliveryRecord, CopyHandsTheMessageOverAndRunningDeliversItOnce)
{
    const std::string message = "payload";
    CPipe::CPipeMsgRecver record(PIPE_MSG_DATA, &recording_callback, &context, message.data(),
                                 static_cast<std::uint32_t>(message.size()), "server");
    ASSERT_NE(record.data(), message.data()) << "the record has its own copy";
    // The copy constructor takes the message out of its source, so one message has one owner and
    // cannot be delivered twice through two records.
    CPipe::CPipeMsgRecver taken(record);
    EXPECT_EQ(record.data(), nullptr) << "handed over";
    EXPECT_EQ(record.length(), 0u);
    ASSERT_NE(taken.data(), nullptr);

    taken();
    EXPECT_EQ(taken.data(), nullptr) << "released after the call";
    const auto made = recorded();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].code, PIPE_MSG_DATA);
    EXPECT_EQ(made[0].bytes, message);
    EXPECT_EQ(made[0].name, "server");
    EXPECT_EQ(made[0].context, &context);
}

TEST_F(DeliveryRecord, WithoutCallbackRunsNothingAndStillReleases)
{
    CPipe::CPipeMsgRecver record(PIPE_MSG_DATA, nullptr, nullptr, "x", 1, "server");
    record();
    EXPECT_EQ(record.data(), nullptr);
    EXPECT_TRUE(recorded().empty());
}

TEST_F(DeliveryRecord, PushedToAPoolIsDeliveredOnAPoolThread)
{
    vo::threads::pool tasks;
    const PIPE_OFFLINE_INFO notice = make_offline_info("server", 109);
    CPipe::CPipeMsgRecver record(PIPE_MSG_OFFLINE, &recording_callback, &context, &notice, sizeof notice, "server");
    tasks.push(record);
    EXPECT_EQ(record.data(), nullptr) << "the pool's task took the message over";
    // The push returns without waiting for the delivery, so the test has to wait for the call to
    // appear.
    ASSERT_TRUE(vo::test::eventually([] { return recorded().size() == 1; }));
    const auto made = recorded();
    EXPECT_EQ(made[0].code, PIPE_MSG_OFFLINE);
    ASSERT_EQ(made[0].bytes.size(), 62u);
    EXPECT_EQ(std::memcmp(made[0].bytes.data(), &notice, sizeof notice), 0);
    EXPECT_NE(made[0].thread, vo::platform::current_thread_id()) << "not on the pushing thread";

    // After a push, the record's data pointer tells whether the pool took the message: null if it
    // did, still set if it refused.
    tasks.shutdown();
    CPipe::CPipeMsgRecver refused(PIPE_MSG_DATA, &recording_callback, &context, "late", 4, "server");
    tasks.push(refused);
    EXPECT_NE(refused.data(), nullptr) << "a pool that takes nothing leaves the message with the record";
}

}  // namespace
