// Runs in a process whose every allocation comes from the guard-page
// allocator, so that the copy of a message can be made to fail.
#include "platform/fault_injection.h"
#include "transport/message_delivery.h"

#include <gtest/gtest.h>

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
