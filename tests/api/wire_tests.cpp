// What the library puts on the wire, as a server that records every pipe
// message sees it.
#include <VoPipe.h>

#include "common/pipe_constants.h"
#include "support/test_bytes.h"
#include "support/raw_peer.h"
#include "support/unique_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vo::test::messages_of;
using vo::test::raw_peer;
using vo::test::unique_pipe_name;
using event = raw_peer::event;

// The system's ERROR_BROKEN_PIPE, which a reader gets once the other end of the pipe has been
// closed.
constexpr std::uint32_t broken_pipe = 109;
using vo::test::close_signal_bytes;

using vo::test::pattern;

// Reads four bytes as a little-endian number, starting from the highest. The bytes 01 00 20 00
// take the value through 0, 0x20 and 0x2000 to 0x200001. The cast to unsigned char keeps a byte of
// 0x80 or more from being sign-extended over the bits already gathered. The chunk must hold at
// least offset + 4 bytes.
std::uint32_t field(const std::string& chunk, std::size_t offset)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(chunk[offset + i]);
    return value;
}

struct chunk_header {
    // In wire order, right after the four magic bytes: the whole message's length, where this
    // chunk's payload starts in it, the payload's length, and a field expected to be 0.
    std::uint32_t total, offset, length, reserved;
    bool operator==(const chunk_header&) const = default;
};

// The header of a recorded chunk, with its magic checked byte by byte.
chunk_header header_of(const std::string& chunk)
{
    // Strictly greater, because a chunk carries at least one payload byte after its 20 header
    // bytes.
    EXPECT_GT(chunk.size(), vo::PIPE_FRAME_HEADER_SIZE);
    EXPECT_EQ(chunk.substr(0, 4), std::string("\xF4\xF3\xF2\xF1"));
    return {field(chunk, 4), field(chunk, 8), field(chunk, 12), field(chunk, 16)};
}

// GoogleTest finds this by argument-dependent lookup and uses it to show both headers when a
// comparison fails.
void PrintTo(const chunk_header& h, std::ostream* out)
{
    *out << "{total " << h.total << ", offset " << h.offset << ", length " << h.length << ", reserved " << h.reserved
         << "}";
}

struct one_shot_case {
    const char* name;
    // Counts the head too, so it must not be less than the head's size: the pattern's length is
    // the difference, and an unsigned one would wrap.
    std::size_t length;
    std::vector<chunk_header> chunks;  // empty: one raw message
    std::string head = "";             // the message's first bytes; the rest is a pattern
};

class OneShotOnTheWire : public testing::TestWithParam<one_shot_case> {};

// Sends one message without a kept handle and compares the peer's whole record. Two events follow
// the message's own, the close signal and the connection's end, so a message of two chunks makes
// four events.
TEST_P(OneShotOnTheWire, CarriesTheMessageThenTheCloseSignal)
{
    const auto name = unique_pipe_name();
    raw_peer peer(name);
    ASSERT_TRUE(peer.valid());
    const auto& head = GetParam().head;
    const auto message = head + pattern(GetParam().length - head.size());
    ASSERT_EQ(SendPipeMsg(name.c_str(), message.data(), static_cast<std::uint32_t>(message.size()), 0), 0u);

    const auto& chunks = GetParam().chunks;
    const std::size_t messages = chunks.empty() ? 1 : chunks.size();
    const auto events = peer.wait_for_events(messages + 2);
    ASSERT_EQ(events.size(), messages + 2);
    for (const auto& e : events)
        EXPECT_EQ(e.connection, 1) << "one connection carries it all";

    if (chunks.empty()) {
        // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of up to 2 MiB.
        EXPECT_TRUE(events[0].bytes == message) << "raw, in one pipe message";
    } else {
        std::string payload;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            SCOPED_TRACE("chunk " + std::to_string(i));
            EXPECT_EQ(header_of(events[i].bytes), chunks[i]);
            // Header and payload together must fit the buffer size, not the payload alone.
            EXPECT_LE(events[i].bytes.size(), vo::PIPE_BUFFER_SIZE);
            payload += events[i].bytes.substr(vo::PIPE_FRAME_HEADER_SIZE);
        }
        EXPECT_TRUE(payload == message) << "the payloads put together are the message";
    }
    EXPECT_EQ(events[messages].bytes, close_signal_bytes);
    EXPECT_EQ(events[messages + 1].what, event::kind::connection_end);
    EXPECT_EQ(events[messages + 1].error, broken_pipe);
}

constexpr std::uint32_t chunk_data = vo::PIPE_CHUNK_DATA_SIZE;
const std::string frame_magic = "\xF4\xF3\xF2\xF1";

// The sizes sit on both sides of each limit. 0x200000 bytes still go raw; one more is framed, and
// as a full chunk holds 0x200000 - 20 bytes, 21 are left for the second. With the magic in front,
// 0x200000 bytes are framed as well and leave 20. Likewise 20 bytes starting with the magic go raw
// and 21 go framed, since a chunk is longer than its header.
INSTANTIATE_TEST_SUITE_P(
    Sizes, OneShotOnTheWire,
    testing::Values(one_shot_case{"OneByte", 1, {}}, one_shot_case{"TwoMebibytes", 0x200000, {}},
                    one_shot_case{"OneByteMoreThanTwoMebibytes",
                                  0x200001,
                                  {{0x200001, 0, chunk_data, 0}, {0x200001, chunk_data, 21, 0}}},
                    one_shot_case{"TwoFullChunks",
                                  2 * std::size_t{chunk_data},
                                  {{2 * chunk_data, 0, chunk_data, 0}, {2 * chunk_data, chunk_data, chunk_data, 0}}},
                    // What a receiver would read raw as a chunk or a signal
                    // travels framed, in as few chunks as fit.
                    one_shot_case{"StartingWithTheMagic", 100, {{100, 0, 100, 0}}, frame_magic},
                    one_shot_case{"TwentyOneBytesStartingWithTheMagic", 21, {{21, 0, 21, 0}}, frame_magic},
                    one_shot_case{"TwoMebibytesStartingWithTheMagic",
                                  0x200000,
                                  {{0x200000, 0, chunk_data, 0}, {0x200000, chunk_data, 20, 0}},
                                  frame_magic},
                    one_shot_case{"TheCloseSignal", 39, {{39, 0, 39, 0}}, close_signal_bytes},
                    one_shot_case{"TheExitSignal", 52, {{52, 0, 52, 0}}, vo::test::exit_signal_bytes},
                    // Too short for a chunk, or not quite a signal: raw.
                    one_shot_case{"TwentyBytesStartingWithTheMagic", 20, {}, frame_magic},
                    one_shot_case{"TheCloseSignalWithoutItsNul", 38, {}, close_signal_bytes.substr(0, 38)}),
    [](const testing::TestParamInfo<one_shot_case>& info) { return std::string(info.param.name); });

TEST(KeptHandleOnTheWire, CarriesManyMessagesAndTheCloseSignalOnlyWhenClosed)
{
    const auto name = unique_pipe_name();
    raw_peer peer(name);
    ASSERT_TRUE(peer.valid());
    ASSERT_EQ(OpenPipe(name.c_str()), 0u);
    // The last message is the close signal's bytes: as a caller's message it
    // goes framed, and only the handle's close writes the signal itself.
    const std::vector<std::string> sent = {"first", pattern(0x200001), close_signal_bytes};
    for (const auto& message : sent)
        ASSERT_EQ(SendPipeMsg(name.c_str(), message.data(), static_cast<std::uint32_t>(message.size()), 1), 0u);

    // The long message is two chunks; nothing follows the last message yet.
    auto events = peer.wait_for_events(4);
    // One event for "first", two for the long message and one for the framed close signal bytes.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].bytes, "first");
    EXPECT_EQ(header_of(events[1].bytes), (chunk_header{0x200001, 0, chunk_data, 0}));
    EXPECT_EQ(header_of(events[2].bytes), (chunk_header{0x200001, chunk_data, 21, 0}));
    // 20 is the frame header's size; without the headers, the two payloads joined must give the
    // message back.
    EXPECT_TRUE(events[1].bytes.substr(20) + events[2].bytes.substr(20) == sent[1]);
    EXPECT_EQ(header_of(events[3].bytes), (chunk_header{39, 0, 39, 0}));
    EXPECT_EQ(events[3].bytes.substr(20), close_signal_bytes);
    // Asks for a fifth event that must not come, so a passing run waits out the whole timeout
    // here.
    EXPECT_EQ(peer.wait_for_events(5, 300).size(), 4u) << "no close signal while the handle is open";

    ASSERT_EQ(ClosePipeHandle(name.c_str()), 0u);
    events = peer.wait_for_events(6);
    ASSERT_EQ(events.size(), 6u);
    // The same 39 bytes as the last message, but without a header this time: that is how a
    // receiver tells the signal from a caller's data.
    EXPECT_EQ(events[4].bytes, close_signal_bytes);
    EXPECT_EQ(events[5].what, event::kind::connection_end);
    for (const auto& e : events)
        EXPECT_EQ(e.connection, 1);
}

}  // namespace
