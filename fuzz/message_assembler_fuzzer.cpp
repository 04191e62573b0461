// Runs a script of reads and resets (assembler_script.h) through the message
// assembler and holds every answer to the reference model's: the outcome,
// and for a complete message its bytes, either exactly the read or exactly
// the payloads of one message's chunks in order, as long as its total.
#include "assembler_script.h"
#include "reference_assembler.h"
#include "transport/message_assembler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

[[noreturn]] void mismatch(std::size_t step, std::span<const std::uint8_t> read, reference_assembler::answer expected,
                           const message_assembler::result& got, const char* what)
{
    std::fprintf(stderr, "message assembler: step %zu, a read of %zu bytes: %s\n  expected %s, got %s of %u bytes\n",
                 step, read.size(), what, name(expected), name(got.kind), got.length);
    std::abort();
}

bool same_bytes(const message_assembler::result& got, std::span<const std::uint8_t> want)
{
    return got.length == want.size() && (want.empty() || std::equal(want.begin(), want.end(), got.data));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    vo::fuzz::script::reader script({data, size});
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
        const message_assembler::result got = assembler.take(read.data(), static_cast<std::uint32_t>(read.size()));
        if (got.kind != outcome_of(expected))
            mismatch(step, read, expected, got, "wrong outcome");
        if (got.kind == message_assembler::outcome::complete &&
            got.reassembled() != (expected == reference_assembler::answer::reassembled))
            mismatch(step, read, expected, got, "taken whole and put together from chunks confused");
        if (expected == reference_assembler::answer::whole_read && !same_bytes(got, read))
            mismatch(step, read, expected, got, "the message is not the read");
        if (expected == reference_assembler::answer::reassembled && !same_bytes(got, reference.message()))
            mismatch(step, read, expected, got, "the message is not its chunks' payloads in order");
    }
    return 0;
}
