// Runs a script of reads and resets (assembler_script.h) through the message
// assembler and holds every answer to the reference model's: the outcome,
// and for a complete message its bytes, either exactly the read or exactly
// the payloads of one message's chunks in order, as long as its total.
//
// Each script runs twice: once through take(), and once as the receive loop
// gives a chunk to the assembler, in two steps: payload_destination() on the
// header alone, the payload read into where it points, then
// payload_arrived().
#include "assembler_script.h"
#include "reference_assembler.h"
#include "common/pipe_constants.h"
#include "transport/frame_header.h"
#include "transport/message_assembler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

namespace {

using vo::message_assembler;
using vo::fuzz::reference_assembler;

const char* name(message_assembler::outcome kind)
{
    switch (kind) {
    case message_assembler::outcome::incomplete: return "incomplete";
    case message_assembler::outcome::complete: return "complete";
    case message_assembler::outcome::rejected: return "rejected";
    }
    return "?";
}

const char* name(reference_assembler::answer answer)
{
    switch (answer) {
    case reference_assembler::answer::whole_read: return "complete (the read as it is)";
    case reference_assembler::answer::incomplete: return "incomplete";
    case reference_assembler::answer::reassembled: return "complete (reassembled)";
    case reference_assembler::answer::rejected: return "rejected";
    }
    return "?";
}

message_assembler::outcome outcome_of(reference_assembler::answer answer)
{
    switch (answer) {
    case reference_assembler::answer::incomplete: return message_assembler::outcome::incomplete;
    case reference_assembler::answer::rejected: return message_assembler::outcome::rejected;
    default: return message_assembler::outcome::complete;
    }
}

enum class path { take, two_steps };

[[noreturn]] void mismatch(path how, std::size_t step, std::span<const std::uint8_t> read,
                           reference_assembler::answer expected, const message_assembler::result& got, const char* what)
{
    std::fprintf(stderr,
                 "message assembler (%s): step %zu, a read of %zu bytes: %s\n  expected %s, got %s of %u bytes\n",
                 how == path::take ? "take" : "two steps", step, read.size(), what, name(expected), name(got.kind),
                 got.length);
    std::abort();
}

bool same_bytes(const message_assembler::result& got, std::span<const std::uint8_t> want)
{
    return got.length == want.size() && (want.empty() || std::equal(want.begin(), want.end(), got.data));
}

// What the receive loop makes of one pipe message: a chunk's header is read
// first, its payload then goes straight to where the assembler says, as much
// of it as the message holds; a payload shorter or longer than the header's
// length field, or one that the receive buffer cannot hold, is rejected.
message_assembler::result receive(message_assembler& assembler, std::span<const std::uint8_t> read)
{
    const auto length = static_cast<std::uint32_t>(read.size());
    if (!vo::is_chunk(read.data(), length))
        return assembler.take(read.data(), length);
    const vo::PIPE_FRAME_HEADER header = vo::read_frame_header(read.data());
    const std::uint32_t room = vo::PIPE_BUFFER_SIZE - vo::PIPE_FRAME_HEADER_SIZE;
    const std::uint32_t carried = length - vo::PIPE_FRAME_HEADER_SIZE;
    std::uint8_t* const payload = header.dwChunkLen <= room ? assembler.payload_destination(header) : nullptr;
    if (payload != nullptr)
        std::memcpy(payload, read.data() + vo::PIPE_FRAME_HEADER_SIZE, std::min(carried, header.dwChunkLen));
    if (payload == nullptr || carried != header.dwChunkLen) {
        assembler.reset();
        return {message_assembler::outcome::rejected};
    }
    return assembler.payload_arrived(header);
}

void run_script(std::span<const std::uint8_t> input, path how)
{
    vo::fuzz::script::reader script(input);
    message_assembler assembler;
    reference_assembler reference;
    for (std::size_t step = 0; const auto next = script.next(); ++step) {
        if (next->reset) {
            assembler.reset();
            reference.reset();
            continue;
        }
        const std::span<const std::uint8_t> read = next->read;
        const reference_assembler::answer expected = reference.take(read);
        const message_assembler::result got = how == path::take
                                                  ? assembler.take(read.data(), static_cast<std::uint32_t>(read.size()))
                                                  : receive(assembler, read);
        if (got.kind != outcome_of(expected))
            mismatch(how, step, read, expected, got, "wrong outcome");
        if (got.kind == message_assembler::outcome::complete &&
            got.reassembled() != (expected == reference_assembler::answer::reassembled))
            mismatch(how, step, read, expected, got, "taken whole and put together from chunks confused");
        if (expected == reference_assembler::answer::whole_read && !same_bytes(got, read))
            mismatch(how, step, read, expected, got, "the message is not the read");
        if (expected == reference_assembler::answer::reassembled && !same_bytes(got, reference.message()))
            mismatch(how, step, read, expected, got, "the message is not its chunks' payloads in order");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    run_script({data, size}, path::take);
    run_script({data, size}, path::two_steps);
    return 0;
}
