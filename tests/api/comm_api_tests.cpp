// The function table: filled only for its own size, and the functions in it
// are the exports.
#include <VoPipe.h>

#include "support/delivery_log.h"
#include "support/eventually.h"
#include "support/unique_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using vo::test::delivery_log;
using vo::test::of_code;
using vo::test::unique_pipe_name;

TEST(CommApi, RightSizeGivesTheFiveExportsInTableOrder)
{
    PIPE_COMM_API table{};
    // The size has to be set before the call, since a zeroed table would be refused as one of size
    // 0.
    table.cbSize = sizeof table;
    ASSERT_EQ(VoPipeGetCommAPI(&table), 0u);
    EXPECT_EQ(table.cbSize, sizeof table);
    EXPECT_EQ(table.pfnInitPipeServer, &InitPipeServer);
    EXPECT_EQ(table.pfnSendPipeMsg, &SendPipeMsg);
    EXPECT_EQ(table.pfnClosePipeServer, &ClosePipeServer);
    EXPECT_EQ(table.pfnOpenPipe, &OpenPipe);
    EXPECT_EQ(table.pfnClosePipeHandle, &ClosePipeHandle);
    // Five pointers follow the size field: 8 + 5 * 8 = 48 with 8-byte pointers, where the size
    // field is padded to 8, and 4 + 5 * 4 = 24 with 4-byte ones.
    EXPECT_EQ(sizeof table, sizeof(void*) == 8 ? 48u : 24u);
}

TEST(CommApi, AnyOtherSizeIsRefusedAndTheTableLeftUntouched)
{
    for (const std::uint32_t size : {0u, 4u, 20u, static_cast<std::uint32_t>(sizeof(PIPE_COMM_API) - 1),
                                     static_cast<std::uint32_t>(sizeof(PIPE_COMM_API) + 1), 48u, 0xFFFFFFFFu}) {
        // 48 is the right size where pointers have 8 bytes and a wrong one elsewhere, so it is
        // skipped only where it would be accepted.
        if (size == sizeof(PIPE_COMM_API))
            continue;
        SCOPED_TRACE(size);
        PIPE_COMM_API table;
        // A nonzero fill lets even a null written into a refused table show in the comparison.
        std::memset(&table, 0xA5, sizeof table);
        table.cbSize = size;
        PIPE_COMM_API before;
        // Copied as raw bytes because an assignment need not carry over padding, which memcmp
        // compares too.
        std::memcpy(&before, &table, sizeof table);
        EXPECT_EQ(VoPipeGetCommAPI(&table), PIPE_ERR_API_SIZE);
        EXPECT_EQ(std::memcmp(&table, &before, sizeof table), 0);
    }
    EXPECT_EQ(VoPipeGetCommAPI(nullptr), PIPE_ERR_INVALID_PARAMETER);
}

TEST(CommApi, FunctionsReachedThroughTheTableBehaveAsTheExports)
{
    PIPE_COMM_API api{};
    api.cbSize = sizeof api;
    ASSERT_EQ(VoPipeGetCommAPI(&api), 0u);
    const auto name = unique_pipe_name();
    delivery_log log;

    ASSERT_EQ(api.pfnInitPipeServer(name.c_str(), delivery_log::callback, &log), 0u);
    EXPECT_EQ(api.pfnInitPipeServer(name.c_str(), delivery_log::callback, &log), PIPE_ERR_SERVER_EXISTS);
    EXPECT_EQ(api.pfnSendPipeMsg(name.c_str(), "one-shot", 8, 0), 0u);
    // A last argument of 1 sends through a kept handle; none is open yet, so this fails although
    // the server is running, and its message must not reach the log.
    EXPECT_EQ(api.pfnSendPipeMsg(name.c_str(), "kept", 4, 1), PIPE_ERR_SEND_NO_HANDLE);
    // The server listens again shortly after the one-shot connection.
    ASSERT_TRUE(vo::test::eventually([&] { return api.pfnOpenPipe(name.c_str()) == 0; }));
    EXPECT_EQ(api.pfnSendPipeMsg(name.c_str(), "kept", 4, 1), 0u);
    EXPECT_EQ(api.pfnClosePipeHandle(name.c_str()), 0u);
    EXPECT_EQ(api.pfnClosePipeHandle(name.c_str()), PIPE_ERR_CLOSE_NO_HANDLE);
    // One notice is for the one-shot connection, the other for the closed handle.
    EXPECT_TRUE(vo::test::eventually([&] { return of_code(log.deliveries(), PIPE_MSG_OFFLINE).size() >= 2; }))
        << "both connections have ended";
    EXPECT_EQ(api.pfnClosePipeServer(name.c_str()), 0u);
    EXPECT_EQ(api.pfnClosePipeServer(name.c_str()), PIPE_ERR_SERVER_NOT_FOUND);
    EXPECT_EQ(api.pfnInitPipeServer(nullptr, delivery_log::callback, &log), PIPE_ERR_INVALID_PARAMETER);
    EXPECT_EQ(api.pfnInitPipeServer("", delivery_log::callback, &log), PIPE_ERR_INVALID_PARAMETER);
    // The name is free again by now, so the missing callback alone is what gets this refused.
    EXPECT_EQ(api.pfnInitPipeServer(name.c_str(), nullptr, &log), PIPE_ERR_INVALID_PARAMETER);
    EXPECT_EQ(api.pfnClosePipeServer(""), PIPE_ERR_INVALID_PARAMETER);
    EXPECT_EQ(api.pfnClosePipeServer(nullptr), PIPE_ERR_INVALID_PARAMETER);

    // Read only after the server has closed, which waits for callbacks still running.
    std::vector<std::string> data;
    for (const auto& one : of_code(log.deliveries(), PIPE_MSG_DATA))
        data.push_back(one.bytes);
    // Two, not three: the send refused before the open delivered nothing.
    EXPECT_EQ(data.size(), 2u);
    // Searched for rather than indexed, as deliveries run on several pool threads and may be
    // logged in either order.
    EXPECT_NE(std::find(data.begin(), data.end(), "one-shot"), data.end());
    EXPECT_NE(std::find(data.begin(), data.end(), "kept"), data.end());
}

}  // namespace
