// Runs in a process whose every allocation comes from the guard-page
// allocator, so that the copy of a message can be made to fail.
#include "platform/fault_injection.h"
#include "support/eventually.h"
#include "threads/pool.h"
#include "threads/pool_probe.h"
#include "transport/message_delivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace {

namespace injection = vo::platform::fault_injection;

TEST(DeliveryRecordAllocation, WithoutMemoryForTheCopyTheDeliveryIsEmpty)
{
    const std::string name = "server";
    injection::fail(injection::operation::region_allocation, 1);
    CPipe::CPipeMsgRecver record(PIPE_MSG_DATA, nullptr, nullptr, "message", 7, name);
    injection::clear();
    EXPECT_EQ(record.data(), nullptr);
    EXPECT_EQ(record.length(), 0u) << "no length without bytes";
}

}  // namespace

namespace {

struct seen_delivery {
    std::atomic<int> calls{0};
    std::string name;
    std::string bytes;
};

std::int32_t VOPIPE_CALL note_delivery(std::uint32_t, const void* data, std::uint32_t length, const char* name,
                                       void* context)
{
    auto& seen = *static_cast<seen_delivery*>(context);
    seen.name = name;
    seen.bytes.assign(static_cast<const char*>(data), length);
    ++seen.calls;
    return 0;
}

// A delivery's task is made in the delivery's own region, so a message
// handed to a pool at rest takes one region in all: its record's (the task's
// room, the name and the bytes), none of the pool's.
TEST(DeliveryRecordAllocation, AMessageHandedToAPoolAtRestTakesOneRegionInAll)
{
    using vo::platform::fault_injection::calls;
    using vo::platform::fault_injection::operation;
    seen_delivery seen;
    vo::threads::pool tasks;
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(vo::test::eventually([&] { return vo::threads::pool_probe::at_rest(tasks); }));
        const std::string message = "message " + std::to_string(i);
        const std::uint64_t before = calls(operation::region_allocation);
        CPipe::CPipeMsgRecver record(PIPE_MSG_DATA, note_delivery, &seen, message.data(),
                                     static_cast<std::uint32_t>(message.size()), "server");
        vo::threads::detail::task_object* const task = record.hand_to_task();
        ASSERT_NE(task, nullptr);
        ASSERT_TRUE(tasks.push_made(task));
        const std::uint64_t regions = calls(operation::region_allocation) - before;
        ASSERT_TRUE(vo::test::eventually([&] { return seen.calls.load() == i; }));
        EXPECT_EQ(seen.name, "server");
        EXPECT_EQ(seen.bytes, message);
        // The first push also makes the queue's storage.
        if (i > 1) {
            EXPECT_EQ(regions, 1u) << "push " << i;
        }
    }
}

// A task that the pool does not take (it is shutting down) gives its record
// back whole, and the record still delivers.
TEST(DeliveryRecordAllocation, ATaskThePoolRefusesGivesTheRecordBack)
{
    seen_delivery seen;
    vo::threads::pool tasks;
    tasks.shutdown();
    CPipe::CPipeMsgRecver record(PIPE_MSG_DATA, note_delivery, &seen, "kept", 4, "server");
    vo::threads::detail::task_object* const task = record.hand_to_task();
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(record.data(), nullptr) << "handed over";
    EXPECT_FALSE(tasks.push_made(task));
    record.take_back(task);
    ASSERT_NE(record.data(), nullptr) << "back with the record";
    record();
    EXPECT_EQ(seen.calls.load(), 1);
    EXPECT_EQ(seen.name, "server");
    EXPECT_EQ(seen.bytes, "kept");
}

}  // namespace
