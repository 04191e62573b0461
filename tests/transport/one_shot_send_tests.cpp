#include "common/os_error.h"
#include "common/pipe_constants.h"
#include "platform/fault_injection.h"
#include "support/sanitizers.h"
#include "support/test_bytes.h"
#include "support/raw_peer.h"
#include "support/unique_name.h"
#include "transport/pipe.h"
#include "transport/pipe_ends.h"
#include "transport/frame_header.h"
#include "transport/pipe_path.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace err = vo::os_error;
using vo::test::raw_peer;
using vo::test::unique_pipe_name;

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(PipePath, NamesUpTo290CharactersFitAndLongerOnesAreRefusedBeforeAnySystemCall)
{
    vo::pipe_path_buffer path;
    const std::string longest(290, 'n');
    ASSERT_TRUE(vo::build_pipe_path(longest.c_str(), path));
    EXPECT_EQ(std::string(path.data()), std::string(vo::PIPE_PATH_PREFIX) + longest);
    EXPECT_FALSE(vo::build_pipe_path((longest + 'n').c_str(), path));

    // Refused here: the null handle. Refused by the system: invalid_handle.
    const std::string too_long(291, 'n');
    vo::platform::set_last_error(0);
    EXPECT_EQ(VoOpenPipe(too_long.c_str()), vo::platform::null_handle);
    EXPECT_EQ(vo::platform::last_error(), err::filename_exceeds_range);
    EXPECT_EQ(VoCreatePipe(too_long.c_str()), vo::platform::null_handle);
    EXPECT_EQ(VoOpenPipe(longest.c_str()), vo::platform::invalid_handle);
}

TEST(OneShotSend, RefusesEmptyNameNullDataAndZeroLength)
{
    const char data[] = "x";
    EXPECT_EQ(CPipe::SendMsg("", data, 1, false), err::invalid_parameter);
    EXPECT_EQ(CPipe::SendMsg(unique_pipe_name(), nullptr, 1, false), err::invalid_parameter);
    EXPECT_EQ(CPipe::SendMsg(unique_pipe_name(), data, 0, false), err::invalid_parameter);
}

// Without a server the send gives up after its attempts, a second apart: 7 of
// them (6 pauses) for an ordinary send, 3 (2 pauses) for the exit signal form.
struct retry_case {
    const char* name;
    bool fewer_retries;
    double pauses;
};

class OneShotSendRetries : public testing::TestWithParam<retry_case> {};

TEST_P(OneShotSendRetries, GiveUpWithFileNotFoundAfterTheirPauses)
{
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CPipe::SendMsg(unique_pipe_name(), "x", 1, GetParam().fewer_retries), err::file_not_found);
    const double elapsed = seconds_since(start);
    EXPECT_GE(elapsed, GetParam().pauses - 0.5);
    EXPECT_LT(elapsed, GetParam().pauses + 10);
}

INSTANTIATE_TEST_SUITE_P(Attempts, OneShotSendRetries,
                         testing::Values(retry_case{"Ordinary", false, 6}, retry_case{"ExitSignal", true, 2}),
                         [](const testing::TestParamInfo<retry_case>& info) { return std::string(info.param.name); });

// An open that fails for any other reason than an absent or busy server
// cannot succeed a moment later, so it is not tried again.
TEST_P(OneShotSendRetries, GiveUpAtOnceOnANameThatTheSystemRefuses)
{
    for (const std::size_t length : {std::size_t{260}, std::size_t{300}}) {
        SCOPED_TRACE(std::to_string(length) + " characters");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(CPipe::SendMsg(std::string(length, 'n'), "x", 1, GetParam().fewer_retries),
                  err::filename_exceeds_range);
        EXPECT_LT(seconds_since(start), 0.9) << "no pause between attempts";
    }
}

TEST(OneShotSend, WritesTheMessageThenTheCloseSignalAndCloses)
{
    const auto name = unique_pipe_name();
    raw_peer peer(name);
    ASSERT_TRUE(peer.valid());
    EXPECT_EQ(CPipe::SendMsg(name, "ping", 4, false), 0u);
    const auto events = peer.wait_for_events(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].bytes, "ping");
    EXPECT_EQ(events[1].bytes, vo::test::close_signal_bytes);
    EXPECT_EQ(events[2].what, raw_peer::event::kind::connection_end);
    EXPECT_EQ(events[2].error, err::broken_pipe);
}

// Chunks with the offsets, lengths and total of a send of `length` bytes,
// then the close signal and the end of the connection.
void expect_chunks_then_close(const std::vector<raw_peer::event>& events, std::uint32_t length, std::uint32_t chunks)
{
    ASSERT_EQ(events.size(), chunks + 2) << "the send neither ended nor went on";
    std::uint64_t expected_offset = 0;
    for (std::uint32_t i = 0; i < chunks; ++i) {
        SCOPED_TRACE("chunk " + std::to_string(i));
        ASSERT_EQ(events[i].what, raw_peer::event::kind::message);
        ASSERT_GE(events[i].bytes.size(), vo::PIPE_FRAME_HEADER_SIZE);
        const auto header = vo::read_frame_header(reinterpret_cast<const std::uint8_t*>(events[i].bytes.data()));
        const std::uint64_t payload = std::min<std::uint64_t>(length - expected_offset, vo::PIPE_CHUNK_DATA_SIZE);
        ASSERT_EQ(header.dwTotalLen, length);
        ASSERT_EQ(header.dwOffset, expected_offset);
        ASSERT_EQ(header.dwChunkLen, payload);
        ASSERT_EQ(events[i].length, vo::PIPE_FRAME_HEADER_SIZE + payload);
        expected_offset += payload;
    }
    EXPECT_EQ(expected_offset, length);
    EXPECT_EQ(events[chunks].bytes, vo::test::close_signal_bytes);
    EXPECT_EQ(events[chunks + 1].what, raw_peer::event::kind::connection_end);
}

// The largest message: 0xFFFFFFFF bytes go as ceil(0xFFFFFFFF / 0x1FFFEC)
// = 2049 chunks, each at the offset where the one before it ended, and then
// the close signal. The bytes come from a region that is never written, so
// its pages are the system's shared zero page and cost no memory; the peer
// keeps only the first bytes of each message; the pause after each chunk is left out so
// that the send takes seconds instead of 205 s.
TEST(OneShotSend, TheLargestMessageGoesInItsChunksAndTheSendReturns)
{
    if (sizeof(void*) < 8)
        GTEST_SKIP() << "a 32-bit process has no room for a source of 4 GiB";
    // Measured: 16 GiB resident, which beside other tests exhausts a machine.
    if (vo::test::under_thread_sanitizer)
        GTEST_SKIP() << "ThreadSanitizer's shadow of the 4 GiB source would be resident, 16 GiB";
    const std::uint32_t length = 0xFFFFFFFF;
    const auto chunks = static_cast<std::uint32_t>((std::uint64_t{length} + vo::PIPE_CHUNK_DATA_SIZE - 1) /
                                                   vo::PIPE_CHUNK_DATA_SIZE);
    ASSERT_EQ(chunks, 2049u);
    void* zeros = vo::platform::allocate_region(length);
    ASSERT_NE(zeros, nullptr);

    const auto name = unique_pipe_name();
    const std::size_t kept_bytes = 64;  // a chunk's header, the close signal
    std::uint32_t status = 0xDEAD;
    std::optional<raw_peer> peer(std::in_place, name, kept_bytes);
    EXPECT_TRUE(peer->valid());
    vo::platform::fault_injection::skip_write_pauses(true);
    std::thread sender([&] { status = CPipe::SendMsg(name, zeros, length, false); });
    // One event more than a correct send makes: a send that goes on past its
    // last chunk shows here as a chunk in place of the close signal.
    expect_chunks_then_close(peer->wait_for_events(chunks + 2, 300000), length, chunks);
    vo::platform::fault_injection::skip_write_pauses(false);
    // Closing the instance ends a send that went on; a correct one has
    // returned already.
    peer.reset();
    sender.join();
    EXPECT_EQ(status, 0u);
    vo::platform::release_region(zeros);
}

}  // namespace
