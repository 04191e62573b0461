// An allocation that fails inside an export comes back as PIPE_ERR_NO_MEMORY
// and leaves the library as it was; no exception reaches the host.
#include <VoPipe.h>

#include "api/test_server.h"
#include "common/os_error.h"
#include "probe_exports.h"
#include "support/delivery_log.h"
#include "support/eventually.h"
#include "support/raw_peer.h"
#include "support/unique_name.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

using vo::test::raw_peer;
using vo::test::unique_pipe_name;
namespace err = vo::os_error;

constexpr std::uint32_t every_allocation = 0xFFFFFFFF;

// Fails the library's region allocations while it lives.
class failing_allocations {
public:
    explicit failing_allocations(std::uint32_t count, std::uint32_t skip = 0)
    {
        VoPipeProbeFailRegionAllocations(count, skip);
    }
    ~failing_allocations() { VoPipeProbeClearFailures(); }
    failing_allocations(const failing_allocations&) = delete;
    failing_allocations& operator=(const failing_allocations&) = delete;
};

// The exports allocate only for what the registry keeps: a one-shot send and
// an open that fails take none of the library's memory, and an open makes
// its handle only once its end is open. What is left to fail is the system's
// own open of a client end, which allocates in the Linux emulation (8, the
// system's error for memory) and takes none of the library's memory on
// Win32: there the one-shot send goes through, and the open fails for its
// handle object (111) after the end it opened has been closed.
#if defined(_WIN32)
constexpr bool opening_an_end_takes_memory = false;
#else
constexpr bool opening_an_end_takes_memory = true;
#endif

struct export_case {
    const char* name;
    std::function<std::uint32_t(const std::string& pipe)> call;
    std::uint32_t status;
};

class ExportWithoutMemory : public testing::TestWithParam<export_case> {};

TEST_P(ExportWithoutMemory, ReturnsTheStatusOfWhatCouldNotBeMade)
{
    const auto name = unique_pipe_name();
    raw_peer peer(name);
    ASSERT_TRUE(peer.valid());
    {
        failing_allocations failing(every_allocation);
        EXPECT_EQ(GetParam().call(name), GetParam().status);
    }
    EXPECT_EQ(ClosePipeHandle(name.c_str()), PIPE_ERR_CLOSE_NO_HANDLE) << "nothing was registered";
    // A connection the call made has ended; the peer listens again a moment later.
    std::uint32_t opened = 0;
    EXPECT_TRUE(vo::test::eventually([&] { return (opened = OpenPipe(name.c_str())) != err::pipe_busy; }));
    EXPECT_EQ(opened, 0u) << "the library works again once memory is back";
    EXPECT_EQ(ClosePipeHandle(name.c_str()), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Exports, ExportWithoutMemory,
    testing::Values(export_case{"OpenPipe", [](const std::string& pipe) { return OpenPipe(pipe.c_str()); },
                                opening_an_end_takes_memory ? err::not_enough_memory : PIPE_ERR_NO_MEMORY},
                    export_case{"OneShotSend",
                                [](const std::string& pipe) { return SendPipeMsg(pipe.c_str(), "x", 1, 0); },
                                opening_an_end_takes_memory ? err::not_enough_memory : 0u},
                    export_case{"SendWithoutAHandle",
                                [](const std::string& pipe) { return SendPipeMsg(pipe.c_str(), "x", 1, 1); },
                                PIPE_ERR_SEND_NO_HANDLE}),
    [](const testing::TestParamInfo<export_case>& info) { return std::string(info.param.name); });

// With no server, an open and a one-shot send fail as they would with
// memory: they allocate nothing on their way to the system's answer.
TEST(ExportWithoutMemory, FindsThatNoServerListens)
{
    const auto name = unique_pipe_name();
    failing_allocations failing(every_allocation);
    EXPECT_EQ(OpenPipe(name.c_str()), err::file_not_found);
    EXPECT_EQ(ClosePipeHandle(name.c_str()), PIPE_ERR_CLOSE_NO_HANDLE);
}

// A kept handle writes without memory, and the message arrives.
TEST(SendThroughHandleWithoutMemory, ReachesTheServer)
{
    const auto name = unique_pipe_name();
    raw_peer peer(name);
    ASSERT_TRUE(peer.valid());
    ASSERT_EQ(OpenPipe(name.c_str()), 0u);
    {
        failing_allocations failing(every_allocation);
        EXPECT_EQ(SendPipeMsg(name.c_str(), "kept", 4, 1), 0u);
    }
    const auto events = peer.wait_for_events(1);
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0].bytes, "kept");
    EXPECT_EQ(ClosePipeHandle(name.c_str()), 0u);
}

// Each allocation of an open fails in turn, the last one (the list entry)
// included: every outcome is a status, and a failed open registers nothing.
TEST(OpenWithoutMemory, FailsCleanlyAtEveryAllocation)
{
    const auto name = unique_pipe_name();
    raw_peer peer(name);
    ASSERT_TRUE(peer.valid());
    constexpr std::uint32_t most_allocations = 200;
    std::uint32_t skip = 0;
    for (; skip < most_allocations; ++skip) {
        SCOPED_TRACE("allocation " + std::to_string(skip));
        std::uint32_t status;
        {
            failing_allocations failing(1, skip);
            status = OpenPipe(name.c_str());
        }
        if (status == 0) {
            EXPECT_EQ(ClosePipeHandle(name.c_str()), 0u);
            break;  // the open needed fewer allocations: each one has failed once
        }
        EXPECT_NE(status, 0u);
        EXPECT_EQ(ClosePipeHandle(name.c_str()), PIPE_ERR_CLOSE_NO_HANDLE);
        // A connection the failed open made is ended; give the peer the
        // moment it needs to listen again.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(skip, 0u);
    EXPECT_LT(skip, most_allocations);

}

std::int32_t VOPIPE_CALL ignore_delivery(std::uint32_t, const void*, std::uint32_t, const char*, void*) { return 0; }

// A process that has run out can still release: with every allocation of
// the library failing, a kept handle and a server close, and their names
// are free again.
TEST(CloseWithoutMemory, ReleasesTheHandleAndTheServer)
{
    const auto name = unique_pipe_name();
    ASSERT_EQ(InitPipeServer(name.c_str(), ignore_delivery, nullptr), 0u);
    ASSERT_EQ(OpenPipe(name.c_str()), 0u);
    {
        failing_allocations failing(every_allocation);
        EXPECT_EQ(ClosePipeHandle(name.c_str()), 0u);
        EXPECT_EQ(ClosePipeServer(name.c_str()), 0u);
    }
    EXPECT_EQ(ClosePipeHandle(name.c_str()), PIPE_ERR_CLOSE_NO_HANDLE);
    EXPECT_EQ(ClosePipeServer(name.c_str()), PIPE_ERR_SERVER_NOT_FOUND);
}

// Each allocation of a server's start fails in turn, beyond the number that
// a start makes. Some failures are absorbed (a pool with a worker fewer
// still serves), the others give a status: a failed start registers nothing
// and leaves the name free, and a start that succeeded closes cleanly.
TEST(InitPipeServerWithoutMemory, FailsCleanlyAtEveryAllocation)
{
    const auto name = unique_pipe_name();
    constexpr std::uint32_t allocations_covered = 32;
    std::uint32_t failed_starts = 0;
    for (std::uint32_t skip = 0; skip < allocations_covered; ++skip) {
        SCOPED_TRACE("allocation " + std::to_string(skip));
        std::uint32_t status;
        {
            failing_allocations failing(1, skip);
            status = InitPipeServer(name.c_str(), ignore_delivery, nullptr);
        }
        if (status == 0) {
            EXPECT_EQ(ClosePipeServer(name.c_str()), 0u);
            continue;
        }
        ++failed_starts;
        EXPECT_NE(status, PIPE_ERR_SERVER_EXISTS) << "a failed start left a server behind";
        EXPECT_EQ(ClosePipeServer(name.c_str()), PIPE_ERR_SERVER_NOT_FOUND);
    }
    EXPECT_GT(failed_starts, 0u);
}

}  // namespace

// While every allocation of the library fails, a message read is held and
// its delivery tried again; nothing is delivered then, and nothing dropped.
// Memory back within the second of tries for the copy, the message arrives
// with its bytes; back only after it, the message arrives empty, as the
// callback's contract has it for a copy that cannot be made. The notice
// comes either way.
struct outage_case {
    const char* name;
    int outage_ms;
    bool keeps_bytes;
};

class DeliveryWithoutMemory : public testing::TestWithParam<outage_case> {};

TEST_P(DeliveryWithoutMemory, IsTriedAgainAndArrivesOnce)
{
    const auto name = vo::test::unique_pipe_name();
    vo::test::delivery_log log;
    vo::test::test_server server(name, log);
    ASSERT_EQ(server.status(), 0u);
    auto client = vo::test::open_client(name);
    ASSERT_TRUE(client.valid());
    // The connection is served before the outage begins.
    ASSERT_TRUE(vo::test::write_raw(client, "first"));
    ASSERT_EQ(log.wait_for(1).size(), 1u);
    const std::string message = "kept";
    {
        failing_allocations failing(every_allocation);
        ASSERT_TRUE(vo::test::write_raw(client, message));
        std::this_thread::sleep_for(std::chrono::milliseconds(GetParam().outage_ms));
        EXPECT_EQ(log.deliveries().size(), 1u);
    }
    client.reset();
    // The two run on pool threads of their own, in either order.
    const auto all = log.wait_for(3);
    ASSERT_EQ(all.size(), 3u);
    const auto data = vo::test::of_code(all, PIPE_MSG_DATA);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].bytes, "first");
    EXPECT_EQ(data[1].bytes, GetParam().keeps_bytes ? message : std::string());
    const auto notices = vo::test::of_code(all, PIPE_MSG_OFFLINE);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(vo::test::notice_error(notices[0]), 109u);
}

INSTANTIATE_TEST_SUITE_P(Outages, DeliveryWithoutMemory,
                         testing::Values(outage_case{"Short", 300, true}, outage_case{"Long", 2500, false}),
                         [](const testing::TestParamInfo<outage_case>& info) { return std::string(info.param.name); });
