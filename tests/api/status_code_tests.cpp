// The status codes of the client exports, as a host that links the library
// sees them.
#include <VoPipe.h>

#include "support/pipe_end.h"
#include "support/raw_peer.h"
#include "support/unique_name.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace {

using vo::test::raw_peer;
using vo::test::unique_pipe_name;

// System error numbers, which the exports return unchanged beside the library's own PIPE_ERR_
// codes. Both kinds share one return value, so a test compares them alike.
constexpr std::uint32_t invalid_parameter = 87;
constexpr std::uint32_t file_not_found = 2;
constexpr std::uint32_t pipe_busy = 231;

// One row of the table below. The call is stored rather than its result, so the export runs inside
// the test body and not while the suite is being registered. The name becomes part of the test's
// name, so it must be unique in the table and hold only letters, digits or underscores.
struct refusal_case {
    const char* name;
    std::function<std::uint32_t()> call;
    std::uint32_t expected;
};

class ClientExport : public testing::TestWithParam<refusal_case> {};

TEST_P(ClientExport, RefusesBadArgumentsWithItsCode)
{
    EXPECT_EQ(GetParam().call(), GetParam().expected);
}

// The rows also pin the order of the checks. A null name gives 87 in both modes, but an empty name
// with a non-zero last argument gets as far as the handle look-up and fails there.
// HandleNotOpenedNullData shows that this look-up comes before the data and length checks, and
// that 7 selects the handle path just as 1 does. The temporary string behind c_str() lives until
// the export has returned.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ClientExport,
    testing::Values(
        refusal_case{"OneShotNullName", [] { return SendPipeMsg(nullptr, "x", 1, 0); }, invalid_parameter},
        refusal_case{"HandleNullName", [] { return SendPipeMsg(nullptr, "x", 1, 1); }, invalid_parameter},
        refusal_case{"OpenNullName", [] { return OpenPipe(nullptr); }, invalid_parameter},
        refusal_case{"CloseNullName", [] { return ClosePipeHandle(nullptr); }, invalid_parameter},
        refusal_case{"OneShotEmptyName", [] { return SendPipeMsg("", "x", 1, 0); }, invalid_parameter},
        refusal_case{"OpenEmptyName", [] { return OpenPipe(""); }, invalid_parameter},
        refusal_case{"CloseEmptyName", [] { return ClosePipeHandle(""); }, invalid_parameter},
        refusal_case{"HandleEmptyName", [] { return SendPipeMsg("", "x", 1, 1); }, PIPE_ERR_SEND_NO_HANDLE},
        refusal_case{"OneShotNullData", [] { return SendPipeMsg(unique_pipe_name().c_str(), nullptr, 1, 0); },
                     invalid_parameter},
        refusal_case{"OneShotZeroLength", [] { return SendPipeMsg(unique_pipe_name().c_str(), "x", 0, 0); },
                     invalid_parameter},
        refusal_case{"HandleNotOpened", [] { return SendPipeMsg(unique_pipe_name().c_str(), "x", 1, 1); },
                     PIPE_ERR_SEND_NO_HANDLE},
        refusal_case{"HandleNotOpenedNullData", [] { return SendPipeMsg(unique_pipe_name().c_str(), nullptr, 0, 7); },
                     PIPE_ERR_SEND_NO_HANDLE},
        refusal_case{"CloseNotOpened", [] { return ClosePipeHandle(unique_pipe_name().c_str()); },
                     PIPE_ERR_CLOSE_NO_HANDLE}),
    [](const testing::TestParamInfo<refusal_case>& info) { return std::string(info.param.name); });

TEST(ClientExportWithoutServer, OpenFailsWithFileNotFoundAndRegistersNothing)
{
    const auto name = unique_pipe_name();
    EXPECT_EQ(OpenPipe(name.c_str()), file_not_found);
    // Had the failed open left an entry behind, this send and the close after it would find it and
    // give other codes.
    EXPECT_EQ(SendPipeMsg(name.c_str(), "x", 1, 1), PIPE_ERR_SEND_NO_HANDLE);
    EXPECT_EQ(ClosePipeHandle(name.c_str()), PIPE_ERR_CLOSE_NO_HANDLE);
}

TEST(ClientExportWithoutServer, OneShotGivesUpAfterSevenAttemptsASecondApart)
{
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SendPipeMsg(unique_pipe_name().c_str(), "x", 1, 0), file_not_found);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Seven attempts have six pauses between them, about 6 seconds. The lower bound allows half a
    // second of slack yet still fails a run with five pauses; the upper one leaves room for a
    // loaded machine.
    EXPECT_GE(elapsed, 5.5);
    EXPECT_LT(elapsed, 20.0);
}

TEST(ClientExportWithServer, OpenOfABusyServerFailsWithPipeBusy)
{
    const auto name = unique_pipe_name();
    raw_peer peer(name);
    ASSERT_TRUE(peer.valid());
    ASSERT_EQ(OpenPipe(name.c_str()), 0u);
    // The same name is opened twice: the second call tries to connect again instead of returning
    // the handle already kept.
    EXPECT_EQ(OpenPipe(name.c_str()), pipe_busy) << "the one instance serves the first handle";
    EXPECT_EQ(ClosePipeHandle(name.c_str()), 0u);
    EXPECT_EQ(ClosePipeHandle(name.c_str()), PIPE_ERR_CLOSE_NO_HANDLE) << "the failed open registered nothing";
}

TEST(ClientExportWithServer, ClosedHandleIsGone)
{
    const auto name = unique_pipe_name();
    raw_peer peer(name);
    ASSERT_TRUE(peer.valid());
    ASSERT_EQ(OpenPipe(name.c_str()), 0u);
    // With a handle open, null data gives 87, not the missing-handle code. The refusal leaves the
    // handle registered, as the successful close below shows.
    EXPECT_EQ(SendPipeMsg(name.c_str(), nullptr, 1, 1), invalid_parameter) << "checked by the handle itself";
    EXPECT_EQ(ClosePipeHandle(name.c_str()), 0u);
    EXPECT_EQ(SendPipeMsg(name.c_str(), "x", 1, 1), PIPE_ERR_SEND_NO_HANDLE);
    EXPECT_EQ(ClosePipeHandle(name.c_str()), PIPE_ERR_CLOSE_NO_HANDLE);
}

// Handles are found as the pipe namespace finds pipes, without case: the
// handle kept under one spelling is the one that reaches the pipe of any.
TEST(ClientExportWithServer, HandleNamesCompareAsThePipeNamespaceDoes)
{
    const auto name = unique_pipe_name("lower");
    raw_peer peer(name);
    ASSERT_TRUE(peer.valid());
    ASSERT_EQ(OpenPipe(name.c_str()), 0u);
    std::string upper = name;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(SendPipeMsg(upper.c_str(), "x", 1, 1), 0u);
    EXPECT_EQ(ClosePipeHandle(upper.c_str()), 0u);
    // The close under the other spelling removed the only entry, so the original spelling finds
    // none.
    EXPECT_EQ(ClosePipeHandle(name.c_str()), PIPE_ERR_CLOSE_NO_HANDLE);
    const auto events = peer.wait_for_events(2);
    // Only the first event matters here; this check guards the index below.
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0].bytes, "x") << "through the one kept connection";
}

}  // namespace
