/*
 * Drives message_assembler with hand-made pipe reads and checks whether each take() answers
 * complete, incomplete or rejected. chunk() builds a framed read and raw() an unframed one; tables
 * of steps feed them in order to one assembler, so the expected answer to a read depends on the
 * reads before it. The cap tests let two assemblers share one assembly_cap and check that a first
 * chunk claims its message's whole total, and that the listed endings give it back. An injected
 * allocation failure, the process-wide cap and full-size chunks are tested with the same helpers.
 */
#include "common/pipe_constants.h"
#include "platform/fault_injection.h"
#include "transport/assembly_cap.h"
#include "transport/frame_header.h"
#include "transport/message_assembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using vo::message_assembler;
using outcome = message_assembler::outcome;

using bytes = std::vector<std::uint8_t>;

// A chunk as a sender writes it; `declared_length` lets a test lie about the
// payload that follows the header.
bytes chunk(std::uint32_t total, std::uint32_t offset, const std::string& payload,
            std::int64_t declared_length = -1)
{
    bytes read(vo::PIPE_FRAME_HEADER_SIZE + payload.size());
    // A negative declared_length stands for the real payload size. The parameter is 64 bits wide
    // so that any 32-bit length, 0 included, can still be declared: chunk(10, 0, "01234", 4)
    // carries five bytes and declares four.
    const auto length = declared_length < 0 ? static_cast<std::uint32_t>(payload.size())
                                            : static_cast<std::uint32_t>(declared_length);
    // The fields are written as given, without a check against each other, so a test can build an
    // offset beyond the total or a total of zero.
    vo::write_frame_header({vo::PIPE_FRAME_MAGIC, total, offset, length, 0}, read.data());
    std::memcpy(read.data() + vo::PIPE_FRAME_HEADER_SIZE, payload.data(), payload.size());
    return read;
}

// Converting each char to std::uint8_t keeps the byte value where char is signed, so '\xF4'
// arrives as 0xF4.
bytes raw(const std::string& text) { return bytes(text.begin(), text.end()); }

// One read and the answer it must get. The message is compared only when the expected outcome is
// complete, so other steps leave it empty.
struct step {
    bytes read;
    outcome expected;
    std::string message;  // for `complete`
};

// The name becomes part of the test's name through the generator at the end of the instantiation,
// so it must be unique in the table and hold only letters and digits.
struct assembly_case {
    const char* name;
    std::vector<step> steps;
};

class MessageAssembler : public testing::TestWithParam<assembly_case> {};

TEST_P(MessageAssembler, TakesEachReadAsTheRulesSay)
{
    // One assembler takes all steps of a case, since most rules concern what an earlier read left
    // behind.
    message_assembler assembler;
    int index = 0;
    for (const step& s : GetParam().steps) {
        SCOPED_TRACE("read " + std::to_string(index++));
        const auto result = assembler.take(s.read.data(), static_cast<std::uint32_t>(s.read.size()));
        // A wrong outcome ends the case here: the steps after it assume the state that the right
        // one leaves, and their failures would only mislead.
        ASSERT_EQ(result.kind, s.expected);
        if (s.expected == outcome::complete) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(result.data), result.length), s.message);
            // The expected flag is worked out from the read alone: longer than a header and
            // starting with the magic. "hello" must give false, even between two chunks, and
            // chunk(3, 0, "abc") true although nothing had to be joined. The size test comes
            // first, so the indexing stays within short reads.
            EXPECT_EQ(result.reassembled(), s.read.size() > vo::PIPE_FRAME_HEADER_SIZE && s.read[0] == 0xF4 &&
                                              s.read[1] == 0xF3 && s.read[2] == 0xF2 && s.read[3] == 0xF1);
        }
    }
}

const std::string magic_text = "\xF4\xF3\xF2\xF1";

// Where a case goes on after a rejection, its last chunk would have fitted had the message
// survived; its refusal shows that the message was given up. In the wrap-around case, offset
// 0xFFFFFFFE plus 4 bytes is 2 in 32 bits, which would pass as an end within the total of 10. In
// the last case a 21-byte raw message is read as a header followed by one byte, and the x's in the
// length field do not declare a length of one.
INSTANTIATE_TEST_SUITE_P(
    Rules, MessageAssembler,
    testing::Values(
        assembly_case{"RawMessageIsCompleteAsRead", {{raw("hello"), outcome::complete, "hello"}}},
        assembly_case{"TwentyBytesWithTheMagicAreNoChunk",
                      {{raw(magic_text + std::string(16, 'x')), outcome::complete, magic_text + std::string(16, 'x')}}},
        assembly_case{"ChunksInOrderMakeTheMessage",
                      {{chunk(10, 0, "01234"), outcome::incomplete, ""},
                       {chunk(10, 5, "56789"), outcome::complete, "0123456789"}}},
        assembly_case{"SingleChunkMessage", {{chunk(3, 0, "abc"), outcome::complete, "abc"}}},
        assembly_case{"RawBetweenChunksPassesThrough",
                      {{chunk(4, 0, "ab"), outcome::incomplete, ""},
                       {raw("between"), outcome::complete, "between"},
                       {chunk(4, 2, "cd"), outcome::complete, "abcd"}}},
        assembly_case{"LengthFieldMustMatchTheRead", {{chunk(10, 0, "01234", 4), outcome::rejected, ""}}},
        assembly_case{"ChunkMustEndWithinItsMessage", {{chunk(4, 0, "01234"), outcome::rejected, ""}}},
        assembly_case{"EndIsComputedWithoutWrapAround",
                      {{chunk(10, 0, "01234"), outcome::incomplete, ""},
                       {chunk(10, 0xFFFFFFFE, "abcd"), outcome::rejected, ""}}},
        assembly_case{"ZeroTotalIsRejected", {{chunk(0, 0, "x", 1), outcome::rejected, ""}}},
        assembly_case{"ContinuationWithoutAStartIsRejected", {{chunk(10, 5, "56789"), outcome::rejected, ""}}},
        // A continuation must begin where the bytes received so far end: a
        // gap would leave bytes that nobody sent, an overlap would rewrite some.
        assembly_case{"ContinuationPastTheReceivedBytesIsRejected",
                      {{chunk(10, 0, "0123"), outcome::incomplete, ""},
                       {chunk(10, 6, "6789"), outcome::rejected, ""},
                       {chunk(10, 4, "456789"), outcome::rejected, ""}}},
        assembly_case{"LastChunkAtTheEndOfTheTotalDoesNotBridgeAGap",
                      {{chunk(10, 0, "01"), outcome::incomplete, ""}, {chunk(10, 8, "89"), outcome::rejected, ""}}},
        assembly_case{"OverlappingContinuationIsRejected",
                      {{chunk(10, 0, "01234"), outcome::incomplete, ""},
                       {chunk(10, 3, "3456789"), outcome::rejected, ""}}},
        assembly_case{"RepeatedChunkIsRejected",
                      {{chunk(10, 0, "01234"), outcome::incomplete, ""},
                       {chunk(10, 5, "567"), outcome::incomplete, ""},
                       {chunk(10, 5, "567"), outcome::rejected, ""}}},
        assembly_case{"RejectedChunkGivesUpTheMessageUnderAssembly",
                      {{chunk(10, 0, "01234"), outcome::incomplete, ""},
                       {chunk(11, 5, "56789"), outcome::rejected, ""},
                       {chunk(10, 5, "56789"), outcome::rejected, ""}}},
        assembly_case{"NewStartGivesUpTheOldMessage",
                      {{chunk(10, 0, "01234"), outcome::incomplete, ""},
                       {chunk(6, 0, "abc"), outcome::incomplete, ""},
                       {chunk(6, 3, "def"), outcome::complete, "abcdef"}}},
        assembly_case{"CompletedMessageTakesNoFurtherChunk",
                      {{chunk(4, 0, "ab"), outcome::incomplete, ""},
                       {chunk(4, 2, "cd"), outcome::complete, "abcd"},
                       {chunk(4, 2, "XY"), outcome::rejected, ""}}},
        assembly_case{"RawMessageWithTheMagicIsTakenForAChunk",
                      {{raw(magic_text + std::string(17, 'x')), outcome::rejected, ""}}}),
    [](const testing::TestParamInfo<assembly_case>& info) { return std::string(info.param.name); });

// The second chunk continues exactly where the first ended and would complete the message, so only
// the reset can be the cause of its rejection.
TEST(MessageAssemblerReset, GivesUpTheMessageUnderAssembly)
{
    message_assembler assembler;
    const auto first = chunk(10, 0, "01234");
    const auto rest = chunk(10, 5, "56789");
    ASSERT_EQ(assembler.take(first.data(), static_cast<std::uint32_t>(first.size())).kind, outcome::incomplete);
    assembler.reset();
    EXPECT_EQ(assembler.take(rest.data(), static_cast<std::uint32_t>(rest.size())).kind, outcome::rejected);
}

TEST(MessageAssemblerLimits, ATotalThatCannotBeReservedRejectsTheChunkAndStartsNothing)
{
    namespace faults = vo::platform::fault_injection;
    // The limit equals the message's total, so a share left behind by the failed attempt would
    // also make the retry below fail: 10 + 10 is more than 10.
    vo::assembly_cap cap(10, 0);
    message_assembler assembler(cap);
    // Both chunks are built before the fault is set, so that building them does not run under it.
    const auto first = chunk(10, 0, "01234");
    const auto rest = chunk(10, 5, "56789");
    faults::fail(faults::operation::region_allocation, 1);
    EXPECT_EQ(assembler.take(first.data(), static_cast<std::uint32_t>(first.size())).kind, outcome::rejected);
    faults::clear();
    EXPECT_EQ(cap.taken(), 0u) << "the cap keeps the share of a reservation that failed";
    // The continuation is refused because the failed first chunk left no message to continue.
    EXPECT_EQ(assembler.take(rest.data(), static_cast<std::uint32_t>(rest.size())).kind, outcome::rejected);
    // The same assembler accepts the same chunk once memory can be had, so the failure leaves
    // nothing that blocks a later message.
    EXPECT_EQ(assembler.take(first.data(), static_cast<std::uint32_t>(first.size())).kind, outcome::incomplete);
    const auto result = assembler.take(rest.data(), static_cast<std::uint32_t>(rest.size()));
    ASSERT_EQ(result.kind, outcome::complete);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(result.data), result.length), "0123456789");
}

std::uint32_t size_of(const bytes& read) { return static_cast<std::uint32_t>(read.size()); }

// The ways in which a message stops being under assembly, each of which must
// give its share of the cap back.
struct ending_case {
    const char* name;
    // Takes the owning pointer by reference because one ending destroys the assembler. The pointer
    // may be null afterwards.
    void (*end)(std::unique_ptr<message_assembler>& assembler);
};

class MessageAssemblerCap : public testing::TestWithParam<ending_case> {};

// The limit of 16 holds one total of 10 but not two. `second` is refused while `first` is under
// assembly and must get through with the very same chunks once the ending under test has run.
TEST_P(MessageAssemblerCap, AFirstChunkBeyondTheCapIsRejectedUntilTheMessageBeforeItEnds)
{
    vo::assembly_cap cap(16, 3);
    auto first = std::make_unique<message_assembler>(cap);
    message_assembler second(cap);
    const auto start = chunk(10, 0, "01234");
    const auto other_start = chunk(10, 0, "abcde");
    const auto other_rest = chunk(10, 5, "fghij");

    ASSERT_EQ(first->take(start.data(), size_of(start)).kind, outcome::incomplete);
    // The whole total of 10 is claimed at the first chunk, though only five bytes have come.
    EXPECT_EQ(cap.taken(), 10u);
    EXPECT_EQ(second.take(other_start.data(), size_of(other_start)).kind, outcome::rejected);
    // Asking where the refused chunk's payload would go must meet the same refusal as take() does.
    EXPECT_EQ(second.payload_destination(vo::read_frame_header(other_start.data())), nullptr);
    EXPECT_EQ(second.take(other_rest.data(), size_of(other_rest)).kind, outcome::rejected)
        << "a refused first chunk started a message";
    // A total of 3 is not above the cap's second argument. The message completes at once and
    // leaves the count at the 10 held by `first`.
    const auto uncounted = chunk(3, 0, "xyz");
    EXPECT_EQ(second.take(uncounted.data(), size_of(uncounted)).kind, outcome::complete)
        << "a total the cap does not count was refused";
    EXPECT_EQ(cap.taken(), 10u);

    // `first` is not used after this call, as it may no longer exist.
    GetParam().end(first);
    EXPECT_EQ(cap.taken(), 0u);
    ASSERT_EQ(second.take(other_start.data(), size_of(other_start)).kind, outcome::incomplete);
    const auto result = second.take(other_rest.data(), size_of(other_rest));
    ASSERT_EQ(result.kind, outcome::complete);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(result.data), result.length), "abcdefghij");
    // `second` is still alive here, so the share went back on completion and not on destruction.
    EXPECT_EQ(cap.taken(), 0u) << "a completed message still holds its share";
}

// ASSERT_EQ returns from the function it stands in, which must return void. A failure here ends
// this helper but not the calling test, which goes on to its own checks.
void take_expecting(message_assembler& assembler, const bytes& read, outcome expected)
{
    ASSERT_EQ(assembler.take(read.data(), size_of(read)).kind, expected);
}

// Each ending starts from an assembler that holds five of ten bytes. The last two look alike but
// differ: a->reset() clears the assembler and keeps it, while a.reset() destroys it through its
// owner.
INSTANTIATE_TEST_SUITE_P(
    Endings, MessageAssemblerCap,
    testing::Values(ending_case{"Completed",
                                [](std::unique_ptr<message_assembler>& a) {
                                    take_expecting(*a, chunk(10, 5, "56789"), outcome::complete);
                                }},
                    ending_case{"GivenUpByARejectedChunk",
                                [](std::unique_ptr<message_assembler>& a) {
                                    // Offset 7 leaves a gap after the five bytes received, so the
                                    // chunk is rejected and takes the message down with it.
                                    take_expecting(*a, chunk(10, 7, "789"), outcome::rejected);
                                }},
                    ending_case{"GivenUpForASmallerMessageThatCompletes",
                                [](std::unique_ptr<message_assembler>& a) {
                                    // A new start gives up the old message. Its total of 2 is
                                    // complete in this one read, so no share remains for either.
                                    take_expecting(*a, chunk(2, 0, "xy"), outcome::complete);
                                }},
                    ending_case{"ResetAsAtTheEndOfAConnection",
                                [](std::unique_ptr<message_assembler>& a) { a->reset(); }},
                    ending_case{"AssemblerDestroyedAsWithItsServer",
                                [](std::unique_ptr<message_assembler>& a) { a.reset(); }}),
    [](const testing::TestParamInfo<ending_case>& info) { return std::string(info.param.name); });

// The process's cap takes the largest message its pointer size assembles on
// its own, and beside it no other message of more than one chunk.
// A 32-bit process's cap takes its largest message alone: nothing beyond it,
// and no other message of more than one chunk beside it until it ends. A
// 64-bit process's takes the largest total the wire allows and still has
// room for the messages of every other server beside it.
TEST(MessageAssemblerCap, TheProcessCapTakesTheLargestMessageAndA64BitOneRoomBesideIt)
{
    vo::assembly_cap& cap = vo::assembly_cap::process();
    // The cap is shared by the whole process, so a share still held elsewhere would falsify the
    // checks below. The assemblers made here without a cap draw on this one.
    ASSERT_EQ(cap.taken(), 0u);
    const bool scarce = sizeof(void*) < 8;
    // A header's total has 32 bits, so a larger limit is cut down to the largest total that a
    // chunk can declare.
    const auto largest = static_cast<std::uint32_t>(std::min<std::uint64_t>(cap.limit(), 0xFFFFFFFF));
    if (scarce) {
        message_assembler beyond;
        // Only sensible in the scarce branch: where largest is 0xFFFFFFFF, adding one gives a
        // total of 0, which is rejected for a different reason.
        const auto too_large = chunk(largest + 1, 0, "x");
        EXPECT_EQ(beyond.take(too_large.data(), size_of(too_large)).kind, outcome::rejected);
    } else {
        // The 64-bit factor keeps the product from wrapping in 32 bits.
        EXPECT_GE(cap.limit(), std::uint64_t{256} * 0xFFFFFFFF) << "no room for many of the largest totals";
    }
    message_assembler first;
    message_assembler second;
    const auto start = chunk(largest, 0, "x");
    // One byte more than a chunk can carry, the smallest total that needs two chunks. The single
    // byte of payload is enough, as the claim depends on the declared total.
    const auto two_chunks = chunk(vo::PIPE_CHUNK_DATA_SIZE + 1, 0, "y");
    const auto one_chunk = chunk(vo::PIPE_CHUNK_DATA_SIZE, 0, "z");
    ASSERT_EQ(first.take(start.data(), size_of(start)).kind, outcome::incomplete);
    EXPECT_EQ(second.take(two_chunks.data(), size_of(two_chunks)).kind,
              scarce ? outcome::rejected : outcome::incomplete);
    // Where the cap is scarce, `first` has used it up, so this passes only because a total that
    // fits one chunk is not counted. It stays incomplete as one byte of it has come. In a 64-bit
    // process it also replaces the message begun just before.
    EXPECT_EQ(second.take(one_chunk.data(), size_of(one_chunk)).kind, outcome::incomplete);
    first.reset();
    EXPECT_EQ(second.take(two_chunks.data(), size_of(two_chunks)).kind, outcome::incomplete);
}

TEST(MessageAssemblerLimits, WholeChunksOfAFramedMessageFillOnePipeMessage)
{
    // Two full chunks: each is exactly one 2 MiB read.
    const std::uint32_t total = 2 * vo::PIPE_CHUNK_DATA_SIZE;
    // Different letters in the two halves make swapped or overwritten chunks show up in the
    // comparison.
    const std::string first(vo::PIPE_CHUNK_DATA_SIZE, 'a');
    const std::string second(vo::PIPE_CHUNK_DATA_SIZE, 'b');
    message_assembler assembler;
    const auto a = chunk(total, 0, first);
    ASSERT_EQ(a.size(), vo::PIPE_BUFFER_SIZE);
    EXPECT_EQ(assembler.take(a.data(), static_cast<std::uint32_t>(a.size())).kind, outcome::incomplete);
    const auto b = chunk(total, vo::PIPE_CHUNK_DATA_SIZE, second);
    const auto result = assembler.take(b.data(), static_cast<std::uint32_t>(b.size()));
    ASSERT_EQ(result.kind, outcome::complete);
    ASSERT_EQ(result.length, total);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both strings, which are almost
    // 4 MiB each.
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(result.data), result.length) == first + second);
}

}  // namespace
