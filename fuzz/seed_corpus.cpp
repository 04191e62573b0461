// Writes the inputs of the fuzzers under fuzz/: `seed_corpus DIR` fills
// DIR/corpus/TARGET with the seed corpus of each target, and
// DIR/run-once/message_assembler with the input that starts a message of the
// largest total, which scripts/fuzz runs once as it is: at about a second a
// run, it would slow the fuzzing down by a third if it were a seed.
// Regenerate with: build/linux-fuzz/bin/seed_corpus fuzz
//
// The assembler's seeds are scripts (assembler_script.h) of what a receiver
// reads: messages in chunks as a sender writes them, whole messages and the
// control signals, and the chunk sequences that must be refused.
#include "assembler_script.h"
#include "little_endian.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vo::fuzz::script;
using namespace std::string_view_literals;
using vo::fuzz::chunk_magic;
using vo::fuzz::header_size;

constexpr std::string_view close_signal{"{6FC3970E-86AA-4603-B3A6-12C208DEF753}\0", 39};
constexpr std::string_view exit_signal{"{FAAB514E-AA35-470f-BAA6-3B118D757414_VO_PIPE_EXIT}\0", 52};

// Bytes of a seed; for the assembler, the operations of a script.
class writer {
public:
    writer& u8(std::uint8_t value)
    {
        m_bytes.push_back(value);
        return *this;
    }
    writer& u16(std::uint16_t value) { return u8(value & 0xFF).u8(static_cast<std::uint8_t>(value >> 8)); }
    writer& u32(std::uint32_t value) { return u16(value & 0xFFFF).u16(static_cast<std::uint16_t>(value >> 16)); }
    writer& text(std::string_view text)
    {
        m_bytes.insert(m_bytes.end(), text.begin(), text.end());
        return *this;
    }
    const std::vector<std::uint8_t>& bytes() const { return m_bytes; }

    // A made chunk: the arguments that its operation byte asks for follow.
    writer& chunk(std::uint8_t op) { return u8(op); }
    writer& reset() { return u8(operation::reset); }
    writer& raw(std::string_view read)
    {
        return u8(long_raw_read).u16(static_cast<std::uint16_t>(read.size())).text(read);
    }

    // A chunk as a sender writes it, read raw: header and payload.
    writer& wire_chunk(std::uint32_t total, std::uint32_t offset, std::uint32_t length)
    {
        u8(long_raw_read).u16(static_cast<std::uint16_t>(header_size + length));
        u32(chunk_magic).u32(total).u32(offset).u32(length).u32(0);
        for (std::uint32_t i = 0; i < length; ++i)
            u8(static_cast<std::uint8_t>((offset + i) * 131 + (offset + i) / 251));
        return *this;
    }

    // A whole message in chunks of `piece` bytes, read raw.
    writer& wire_message(std::uint32_t total, std::uint32_t piece)
    {
        for (std::uint32_t offset = 0; offset < total; offset += piece)
            wire_chunk(total, offset, std::min(piece, total - offset));
        return *this;
    }

private:
    std::vector<std::uint8_t> m_bytes;
};

// Operation bytes of the made chunks the seeds use.
constexpr std::uint8_t start16 = chunk_operation(offset_zero, total_given16, length_given);
constexpr std::uint8_t start32 = chunk_operation(offset_zero, total_given32, length_given);
constexpr std::uint8_t next_piece = chunk_operation(offset_next, total_same, length_given);
constexpr std::uint8_t next_rest = chunk_operation(offset_next, total_same);
constexpr std::uint8_t shifted_rest = chunk_operation(offset_next_plus, total_same);
constexpr std::uint8_t next_other_total = chunk_operation(offset_next, total_same_plus);
constexpr std::uint8_t next_length_off = chunk_operation(offset_next, total_same, length_field_off);
constexpr std::uint8_t given_offset16 = chunk_operation(offset_given, total_given16, length_given);

// The script, followed by a short whole-message read chosen so that the
// input may start a message of any total.
std::vector<std::uint8_t> with_large_start(const writer& body)
{
    for (std::uint32_t pad = 0;; ++pad) {
        writer padded = body;
        padded.u8(raw_read).u8(4).u32(pad);
        if (allows_large_start(padded.bytes()))
            return padded.bytes();
    }
}

struct seed {
    const char* name;
    std::vector<std::uint8_t> bytes;
};

std::vector<seed> assembler_seeds()
{
    auto s = [] { return writer{}; };
    return {
        {"made-three-chunks",
         s().chunk(start16).u16(100).u16(40).u8(1).chunk(next_piece).u16(30).u8(2).chunk(next_rest).u8(3).bytes()},
        {"made-max-payload-chunks",
         s().chunk(start16).u16(12000).u16(max_payload).u8(9).chunk(next_rest).u8(8).chunk(next_rest).u8(7).bytes()},
        {"wire-message", s().wire_message(300, 128).bytes()},
        {"wire-two-messages-and-a-whole-read", s().wire_message(50, 30).raw("between").wire_message(70, 25).bytes()},
        {"whole-reads",
         s().raw("hello").raw("").raw(close_signal).raw(exit_signal).raw(close_signal.substr(0, 38)).bytes()},
        {"header-only-read", s().wire_chunk(0, 0, 0).wire_chunk(1, 0, 0).bytes()},
        {"reset-mid-message", s().wire_chunk(90, 0, 40).reset().wire_chunk(90, 40, 50).wire_message(90, 40).bytes()},
        {"gap", s().chunk(start16).u16(100).u16(40).u8(4).chunk(shifted_rest).u8(10).u8(5).bytes()},
        {"overlap", s().chunk(start16).u16(100).u16(40).u8(4).chunk(shifted_rest).u8(0xF6).u8(5).bytes()},
        {"repeat",
         s().wire_chunk(60, 0, 20).wire_chunk(60, 20, 20).wire_chunk(60, 20, 20).wire_chunk(60, 40, 20).bytes()},
        {"continuation-after-completion", s().wire_message(40, 40).wire_chunk(40, 20, 20).bytes()},
        {"continuation-of-another-total",
         s().chunk(start16).u16(80).u16(30).u8(6).chunk(next_other_total).u8(1).u8(6).bytes()},
        {"length-field-off",
         s().chunk(start16).u16(80).u16(30).u8(6).chunk(next_length_off).u8(0xFF).u8(6).chunk(next_rest).u8(6).bytes()},
        {"start-over", s().wire_chunk(100, 0, 50).wire_message(30, 10).wire_chunk(100, 50, 50).bytes()},
        {"wrapping-offset",
         s().chunk(start16).u16(64).u16(32).u8(2).chunk(given_offset16).u32(0xFFFFFFF0).u16(64).u16(48).u8(2).bytes()},
        {"large-start",
         with_large_start(s().chunk(start32).u32(cheap_total + 1).u16(100).u8(3).chunk(next_rest).u8(3))},
    };
}

std::vector<seed> slow_assembler_inputs()
{
    const writer largest =
        writer{}.chunk(start32).u32(0xFFFFFFFF).u16(max_payload).u8(3).chunk(next_piece).u16(100).u8(3).reset();
    return {{"largest-total", with_large_start(largest)}};
}

// The wire bytes of a header, then its fields in the other order.
std::vector<std::uint8_t> header_seed(std::uint32_t total, std::uint32_t offset, std::uint32_t length,
                                      std::uint32_t reserved)
{
    writer w;
    w.u32(chunk_magic).u32(total).u32(offset).u32(length).u32(reserved);
    w.u32(reserved).u32(length).u32(offset).u32(total).u32(chunk_magic);
    return w.bytes();
}

std::vector<seed> header_seeds()
{
    constexpr std::uint32_t chunk_data = 0x200000 - header_size;
    constexpr std::uint32_t five_mib = 5 * 1024 * 1024;
    return {
        {"first-chunk", header_seed(five_mib, 0, chunk_data, 0)},
        {"middle-chunk", header_seed(five_mib, chunk_data, chunk_data, 0)},
        {"last-chunk", header_seed(five_mib, 2 * chunk_data, five_mib - 2 * chunk_data, 0)},
        {"all-ones", header_seed(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)},
    };
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<seed> signal_seeds()
{
    std::string altered{exit_signal};
    altered[10] ^= 0x20;
    return {
        {"close", bytes_of(close_signal)},
        {"exit", bytes_of(exit_signal)},
        {"close-without-nul", bytes_of(close_signal.substr(0, 38))},
        {"close-and-a-byte", bytes_of(std::string{close_signal} + "x")},
        {"exit-altered", bytes_of(altered)},
        {"empty", {}},
    };
}

// Scripts of the frame reader's fuzzer (frame_reader_fuzzer.cpp): the
// capacity of the inbox, then frames put on the stream, filler, deliveries
// and reads. A count is at most three capacities.
class stream_script {
public:
    explicit stream_script(std::uint8_t capacity) { w.u8(static_cast<std::uint8_t>(capacity - 1)); }
    stream_script& frame(std::uint32_t kind, std::uint32_t length)
    {
        w.u8(0).u8(8).u32(kind).u32(length);
        return *this;
    }
    stream_script& bytes(std::string_view text)
    {
        w.u8(0).u8(static_cast<std::uint8_t>(text.size())).text(text);
        return *this;
    }
    stream_script& filler(std::uint16_t count)
    {
        w.u8(1).u16(count);
        return *this;
    }
    stream_script& read(std::uint16_t size)
    {
        w.u8(2).u16(size);
        return *this;
    }
    stream_script& deliver()
    {
        w.u8(3);
        return *this;
    }
    const std::vector<std::uint8_t>& done() const { return w.bytes(); }

private:
    writer w;
};

std::vector<seed> frame_reader_seeds()
{
    constexpr std::uint8_t capacity = 64;
    return {
        {"two-messages", stream_script{capacity}.frame(0, 5).bytes("hello").frame(0, 0).deliver().read(3).read(64).read(1).done()},
        {"split-header", stream_script{capacity}.bytes("\0\0\0"sv).deliver().bytes("\0\3\0\0\0abc"sv).deliver().read(8).done()},
        {"disconnect-drops", stream_script{capacity}.frame(0, 2).bytes("ab").frame(1, 0).frame(0, 1).bytes("c").deliver().read(8).done()},
        {"disconnect-behind-unread", stream_script{capacity}.frame(0, 2).bytes("ab").deliver().frame(1, 0).frame(0, 1).bytes("c").deliver().read(8).done()},
        {"farewells", stream_script{capacity}.frame(3, 0).frame(0, 1).bytes("x").frame(2, 0).deliver().read(1).done()},
        {"full-buffer", stream_script{capacity}.frame(0, capacity).filler(capacity).frame(0, 1).bytes("z").deliver().read(capacity).deliver().read(1).done()},
        {"longer-than-the-buffer", stream_script{capacity}.frame(0, capacity + 20).filler(capacity + 20).deliver().read(capacity).deliver().read(capacity).done()},
        {"declared-four-gib", stream_script{capacity}.frame(0, 0xFFFFFFF0).filler(capacity + 5).deliver().read(100).deliver().done()},
        {"capacity-below-a-header", stream_script{3}.frame(0, 2).bytes("ab").frame(0, 5).bytes("hello").frame(2, 0).deliver().read(2).deliver().read(5).done()},
        {"largest-capacity", stream_script{255}.frame(0, 300).filler(300).frame(0, 255).filler(255).deliver().read(255).deliver().read(255).deliver().read(255).done()},
    };
}

bool write_all(const std::filesystem::path& dir, const std::vector<seed>& seeds)
{
    std::filesystem::create_directories(dir);
    for (const seed& s : seeds) {
        std::ofstream out(dir / s.name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(s.bytes.data()), static_cast<std::streamsize>(s.bytes.size()));
        if (!out) {
            std::fprintf(stderr, "seed_corpus: cannot write %s\n", (dir / s.name).c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: seed_corpus FUZZ_DIR\n");
        return 2;
    }
    const std::filesystem::path fuzz_dir = argv[1];
    const std::filesystem::path corpus = fuzz_dir / "corpus";
    const bool ok = write_all(corpus / "message_assembler", assembler_seeds()) &&
                    write_all(corpus / "frame_header", header_seeds()) &&
                    write_all(corpus / "control_signals", signal_seeds()) &&
                    write_all(corpus / "frame_reader", frame_reader_seeds()) &&
                    write_all(fuzz_dir / "run-once" / "message_assembler", slow_assembler_inputs());
    return ok ? 0 : 1;
}
