/*
 * Draws connection plans from a seeded random sequence: units of well-formed and malformed input,
 * each with a description, its writes and the bytes meant to be delivered, if there are some.
 * next() builds a plan from up to ten body units and an ending, which may cut a chunk run short;
 * the unsent rest is kept for the following connection. A unit gets its number before its bytes,
 * because the number is part of the tag. The plans depend on the order of the random draws, so one
 * draw more or less changes what a seed gives from there on.
 */
#include "hostile/hostile_plans.h"

#include "common/pipe_constants.h"
#include "support/test_bytes.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace vo::test {

namespace {

// A part of one message: where it starts in the payload and how many bytes it has.
struct piece {
    std::uint32_t offset;
    std::uint32_t length;
};

std::string hex(std::uint32_t value)
{
    // Room for "0x", eight digits and the terminating zero.
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

std::string number(std::uint64_t value) { return std::to_string(value); }

// Taken from a chunk built by chunk(), so that the bytes are in the order in which a header
// carries them.
const std::string magic_bytes = chunk({}, "").substr(0, 4);

// `length` bytes of `payload` from `offset`, made up with random bytes
// where the payload has none.
std::string payload_at(seeded_random& random, const std::string& payload, std::uint32_t offset, std::uint32_t length)
{
    // substr throws when the offset is past the end, which the wrapped offsets of breaking_chunk()
    // are. With a payload of 10 bytes, offset 8 and length 5, two bytes come from the payload and
    // three are random.
    std::string bytes = offset < payload.size() ? payload.substr(offset, length) : std::string();
    return bytes + random.bytes(length - bytes.size());
}

// Every message length below 4 KiB is about as likely in its power of two.
std::uint32_t small_length(seeded_random& random)
{
    // The inner draw picks the upper limit, from 1 to 4096: a 5 gives lengths from 1 to 32. Short
    // messages are therefore frequent.
    return random.between32(1, std::uint64_t{1} << random.between(0, 12));
}

// Splits a message into chunks: one, or many tiny ones, or pieces of random
// sizes; at least `least` of them where the total allows.
std::vector<piece> split(seeded_random& random, std::uint32_t total, std::size_t least)
{
    // `largest` only limits the pieces; each length is drawn from 1 up to it, so even the first
    // style often gives several. A total above 600 does not get the tiny pieces, which would make
    // hundreds of writes.
    std::uint32_t largest = total;
    const auto style = random.between(1, 12);
    if (style <= 3)
        largest = total;
    else if (style <= 5 && total <= 600)
        largest = random.between32(1, 8);
    else
        largest = std::max<std::uint32_t>(1, 2 * total / random.between32(2, 40));
    largest = std::min(largest, PIPE_CHUNK_DATA_SIZE);

    std::vector<piece> pieces;
    // The pieces follow one another without gap or overlap, and the last is cut to end at the
    // total. Callers rely on this order: the offset of piece n is the number of bytes sent before
    // it.
    for (std::uint32_t offset = 0; offset < total;) {
        const std::uint32_t length = std::min(total - offset, random.between32(1, largest));
        pieces.push_back({offset, length});
        offset += length;
    }
    // Halving at random the widest piece adds one piece a round. When even that has a single byte,
    // no piece can be cut further and the result stays below `least`.
    while (pieces.size() < least) {
        const auto widest = std::max_element(pieces.begin(), pieces.end(),
                                             [](const piece& a, const piece& b) { return a.length < b.length; });
        if (widest->length < 2)
            break;
        const std::uint32_t first = random.between32(1, widest->length - 1);
        // Computed before the first half is shortened, and inserted last, because insert
        // invalidates `widest`. Both halves have at least one byte.
        const piece second{widest->offset + first, widest->length - first};
        widest->length = first;
        pieces.insert(widest + 1, second);
    }
    return pieces;
}

// A chunk that cannot continue a run whose first `received` bytes of `total`
// have arrived; says what it is in `description`.
std::string breaking_chunk(seeded_random& random, const std::string& payload, std::uint32_t total,
                           std::uint32_t received, std::uint32_t reserved, std::string& description)
{
    // The caller has sent at least one piece and kept at least one back, so `received` and
    // `remaining` are both at least 1.
    const std::uint32_t remaining = total - received;
    chunk_fields header{PIPE_FRAME_MAGIC, total, received, 0, reserved};
    std::uint32_t length = random.between32(1, remaining);
    for (;;) {
        switch (random.between(0, 5)) {
        case 0:
            // `continue` draws again, since a gap needs a byte to skip and one to send. With 40 of
            // 100 bytes received, the offset lies between 41 and 99.
            if (remaining < 2)
                continue;
            header.offset = received + random.between32(1, remaining - 1);
            length = random.chance(1, 2) ? total - header.offset : random.between32(1, total - header.offset);
            description = "a chunk leaving a gap of " + number(header.offset - received) + " bytes" +
                          (header.offset + length == total ? ", up to the total" : "");
            break;
        case 1:
            if (received < 2)
                continue;
            // The offset stays between 1 and received - 1. At 0 the chunk would be the start of a
            // new message and not an overlap.
            header.offset = received - random.between32(1, received - 1);
            length = random.between32(1, total - header.offset);
            description = "a chunk overlapping " + number(received - header.offset) + " bytes";
            break;
        case 2: {
            const std::uint32_t delta = random.between32(1, 64);
            // The subtraction may wrap: 5 bytes less 10 give a length field of 0xFFFFFFFB, which
            // is wrong as well. This case returns by itself because the common end would put the
            // true length back.
            header.length = random.chance(1, 2) ? length + delta : length - delta;
            description = "a chunk of " + number(length) + " bytes whose length field says " + hex(header.length);
            return chunk(header, payload_at(random, payload, header.offset, length));
        }
        case 3: {
            const std::uint32_t delta = random.between32(1, 1000);
            header.total = random.chance(1, 2) ? total + delta : total - delta;
            description = "a chunk of another total, " + hex(header.total);
            break;
        }
        case 4:
            length = remaining + random.between32(1, 16);
            description = "a chunk ending " + number(length - remaining) + " bytes past the total";
            break;
        case 5:
            length = random.between32(1, std::min<std::uint32_t>(total, 64));
            // The offset lies 1 to `length` bytes below 2^32, so offset plus length wraps in 32
            // bits. 64 bytes at 2^32 - 10 would seem to end at 54, inside the total.
            header.offset = static_cast<std::uint32_t>(0x100000000 - random.between(1, length));
            description = "a chunk whose offset " + hex(header.offset) + " wraps past 2^32";
            break;
        }
        header.length = length;
        return chunk(header, payload_at(random, payload, header.offset, length));
    }
}

}  // namespace

// The plan under construction; units are numbered in the order they are made.
class hostile_plans::builder {
public:
    // Gives an index and not a reference, as a later unit may move the vector's elements. A unit
    // without `intended` is one from which no delivery is meant.
    std::size_t unit(std::string description, std::optional<std::string> intended = std::nullopt)
    {
        m_plan.units.push_back({std::move(description), std::move(intended)});
        return m_plan.units.size() - 1;
    }
    planned_unit& operator[](std::size_t unit) { return m_plan.units[unit]; }
    std::size_t unit_count() const { return m_plan.units.size(); }

    void append(std::vector<planned_write>& writes)
    {
        for (auto& write : writes)
            m_plan.writes.push_back(std::move(write));
        writes.clear();
    }

    // Leaves the builder's plan moved from, so this is the last call on it.
    connection_plan take() { return std::move(m_plan); }

private:
    connection_plan m_plan;
};

hostile_plans::hostile_plans(std::uint64_t seed, int server)
    : m_random(seed ^ (0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(server + 1))), m_server(server)
{
}

std::string hostile_plans::tagged(std::size_t unit, std::size_t length)
{
    // The result has exactly `length` bytes. "#s0c3u2#" takes 8, so a length of 8 is the tag
    // alone, and 7 gives random bytes that only the hash of their write can trace.
    const std::string tag = "#s" + number(m_server) + "c" + number(m_connection) + "u" + number(unit) + "#";
    if (length < tag.size())
        return m_random.bytes(length);
    return tag + m_random.bytes(length - tag.size());
}

std::uint32_t hostile_plans::message_length()
{
    // Large messages are rare to keep a run short: 1 in 150, of which a quarter have exactly the
    // buffer size, the upper limit.
    if (!m_random.chance(1, 150))
        return small_length(m_random);
    return m_random.chance(1, 4) ? PIPE_BUFFER_SIZE : m_random.between32(0x10000, PIPE_BUFFER_SIZE);
}

std::string hostile_plans::signal_variant(std::string& description)
{
    const bool close = m_random.chance(1, 2);
    std::string bytes = close ? close_signal_bytes : exit_signal_bytes;
    const std::string which = close ? "close signal" : "exit signal";
    switch (m_random.between(0, 3)) {
    case 0:
        // At least one byte stays and at least one goes, so the result is neither empty nor the
        // whole signal.
        bytes.resize(m_random.between(1, bytes.size() - 1));
        description = which + " cut to " + number(bytes.size()) + " bytes";
        break;
    case 1:
        bytes += m_random.bytes(m_random.between(1, 3));
        description = which + " with " + number(bytes.size()) + " bytes";
        break;
    case 2: {
        const auto at = m_random.between(0, bytes.size() - 1);
        // XOR with a value other than 0 always changes the byte.
        bytes[at] = static_cast<char>(bytes[at] ^ m_random.between(1, 255));
        description = which + " with byte " + number(at) + " altered";
        break;
    }
    case 3:
        bytes = m_random.bytes(1) + bytes;
        description = which + " after one more byte";
        break;
    }
    return bytes;
}

// Adds one unit with a single write, which lets add_body_unit() mix such units into a chunk run.
// The signal itself and the empty message carry no intended bytes; the other kinds are meant to
// arrive exactly as written, header included.
void hostile_plans::add_whole_unit(builder& plan, std::vector<planned_write>& out)
{
    const auto kind = m_random.between(1, 100);
    if (kind <= 40) {
        const std::uint32_t length = message_length();
        const auto unit = plan.unit("raw message of " + number(length) + " bytes");
        out.push_back({tagged(unit, length), unit});
        plan[unit].intended = out.back().bytes;
    } else if (kind <= 52) {
        out.push_back({"", plan.unit("empty message")});
    } else if (kind <= 66) {
        std::string description;
        std::string bytes = signal_variant(description);
        out.push_back({bytes, plan.unit(description, bytes)});
    } else if (kind <= 74) {
        out.push_back({exit_signal_bytes, plan.unit("the exit signal")});
    } else if (kind <= 86) {
        // At most a header's length, so there is no chunk data and the bytes count as a plain
        // message. A length of 3 gives three bytes of the magic; 10 gives all four and six random
        // ones. At the full header length, half are a proper header without data.
        const auto length = m_random.between(1, PIPE_FRAME_HEADER_SIZE);
        const std::size_t magic_length = std::min<std::size_t>(length, 4);
        std::string bytes = length == PIPE_FRAME_HEADER_SIZE && m_random.chance(1, 2)
                                ? chunk({PIPE_FRAME_MAGIC, m_random.between32(1, 100), 0, 0, 0}, "")
                                : magic_bytes.substr(0, magic_length) + m_random.bytes(length - magic_length);
        out.push_back({bytes, plan.unit(number(length) + "-byte read starting with the magic", bytes)});
    } else {
        // The XOR value is never 0, so the magic is always wrong: by one bit, or by a random
        // pattern. The rest of the header fits its payload, which leaves the magic as the only
        // reason to treat this as a plain message.
        const std::uint32_t magic = PIPE_FRAME_MAGIC ^ (m_random.chance(1, 2) ? 1u << m_random.between(0, 31)
                                                                               : m_random.between32(1, 0xFFFFFFFF));
        const auto unit = plan.unit("chunk with the bad magic " + hex(magic));
        const std::string payload = tagged(unit, m_random.between(1, 500));
        const auto length = static_cast<std::uint32_t>(payload.size());
        out.push_back({chunk({magic, length, 0, length, 0}, payload), unit});
        plan[unit].intended = out.back().bytes;
    }
}

void hostile_plans::add_chunk_run(builder& plan, std::vector<planned_write>& out)
{
    // Numbered first for the tag; the description follows at the end, when the pieces and the
    // mutation are known.
    const auto unit = plan.unit("");
    std::string payload;
    std::string what;
    bool library_sized = false;
    // Three cases in sixteen carry a payload that would mean something as a pipe message of its
    // own: a signal, or bytes that look like a chunk. Inside a run they are intended as ordinary
    // message bytes.
    switch (m_random.between(1, 16)) {
    case 1:
        payload = close_signal_bytes;
        what = "the close signal";
        break;
    case 2:
        payload = exit_signal_bytes;
        what = "the exit signal";
        break;
    case 3:
        payload = m_random.chance(1, 3)
                      ? magic_bytes + m_random.bytes(m_random.between(0, 16))
                      : chunk({PIPE_FRAME_MAGIC, m_random.between32(1, 5000), 0, m_random.between32(0, 5000), 0},
                                    tagged(unit, m_random.between(0, 2000)));
        what = "bytes starting with the magic";
        break;
    default:
        // One byte more than a chunk can carry is the least, so that these runs have at least two
        // chunks: full ones, then the remainder.
        library_sized = m_random.chance(1, 150);
        payload = tagged(unit, library_sized ? m_random.between(PIPE_CHUNK_DATA_SIZE + 1, 0x300000)
                                             : small_length(m_random));
        what = library_sized ? "tagged bytes in library-sized chunks" : "tagged bytes";
        break;
    }
    const auto total = static_cast<std::uint32_t>(payload.size());
    std::vector<piece> pieces;
    if (library_sized)
        for (std::uint32_t offset = 0; offset < total; offset += PIPE_CHUNK_DATA_SIZE)
            pieces.push_back({offset, std::min(total - offset, PIPE_CHUNK_DATA_SIZE)});
    else
        pieces = split(m_random, total, 1);
    // A nonzero reserved field does not change what is intended: the message is still to be
    // delivered.
    const std::uint32_t reserved = m_random.chance(1, 3) ? m_random.between32(1, 0xFFFFFFFF) : 0;
    const auto chunk_of = [&](const piece& p) {
        return chunk({PIPE_FRAME_MAGIC, total, p.offset, p.length, reserved}, payload.substr(p.offset, p.length));
    };
    const auto write_pieces = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            out.push_back({chunk_of(pieces[i]), unit});
    };

    std::string description = "chunk run of " + what + ", total " + number(total) + " in " + number(pieces.size()) +
                              " chunks" + (reserved != 0 ? ", reserved field " + hex(reserved) : "");
    plan[unit].intended = payload;
    // The mutations need a chunk before the break and one after it, so a single-chunk run gets 20
    // and is sent unchanged. Of the longer runs, 4 in 20 are broken and 2 in 20 repeat their last
    // chunk.
    const auto mutation = pieces.size() >= 2 ? m_random.between(1, 20) : 20;
    if (mutation <= 4) {
        const std::size_t sent = m_random.between(1, pieces.size() - 1);
        write_pieces(0, sent);
        // The offset of the first unsent piece is the number of bytes sent so far.
        const std::uint32_t received = pieces[sent].offset;
        std::string breaker;
        out.push_back({breaking_chunk(m_random, payload, total, received, reserved, breaker), unit});
        description += ", broken after " + number(sent) + " by " + breaker;
        // What follows the breaking chunk decides the delivery. Nothing, or only the remaining
        // chunks, cannot complete the message; the whole run sent again from offset 0 delivers it,
        // once.
        switch (m_random.between(0, 2)) {
        case 0:
            plan[unit].intended.reset();
            break;
        case 1:
            write_pieces(sent, pieces.size());
            description += ", then its other chunks";
            plan[unit].intended.reset();
            break;
        case 2:
            write_pieces(0, pieces.size());
            description += ", then all of it again from the start";
            break;
        }
    } else if (mutation <= 6) {
        write_pieces(0, pieces.size());
        // With two pieces or more the last one does not start at 0, so its repeat is a
        // continuation without a start and must not deliver the message again.
        out.push_back({chunk_of(pieces.back()), unit});
        description += ", then its last chunk again";
    } else {
        write_pieces(0, pieces.size());
    }
    plan[unit].description = std::move(description);
}

// Adds one chunk with the right magic that must not lead to a delivery. The header starts out
// correct for its payload and each case then spoils it, or leaves a message that is never
// finished.
void hostile_plans::add_hostile_chunk(builder& plan, std::vector<planned_write>& out)
{
    const auto unit = plan.unit("");
    const std::string payload = tagged(unit, m_random.between(1, 300));
    const auto length = static_cast<std::uint32_t>(payload.size());
    chunk_fields header{PIPE_FRAME_MAGIC, length, 0, length, 0};
    std::string description;
    switch (m_random.between(0, 8)) {
    case 0: {
        const std::uint32_t delta = m_random.between32(1, 64);
        header.total = length + m_random.between32(0, 100);
        header.length = m_random.chance(1, 2) ? length + delta : length - delta;
        description = "length field " + hex(header.length) + " for " + number(length) + " bytes";
        break;
    }
    case 1:
        // A payload of one byte leaves only 0 as a smaller total.
        header.total = length >= 2 ? m_random.between32(1, length - 1) : 0;
        description = "total " + number(header.total) + " below its " + number(length) + " bytes";
        break;
    case 2:
        header.total = m_random.between32(length, length + 1000);
        // Ends 1 to 1000 bytes past the total: with a total of 500 and 300 bytes, offset 201 ends
        // at 501.
        header.offset = header.total - length + m_random.between32(1, 1000);
        description = "offset " + number(header.offset) + " ending past the total " + number(header.total);
        break;
    case 3:
        header.total = m_random.between32(length, length + 100);
        header.offset = static_cast<std::uint32_t>(0x100000000 - m_random.between(1, length));
        description = "offset " + hex(header.offset) + " wrapping past 2^32";
        break;
    case 4:
        header.offset = m_random.between32(1, 5000);
        // Half of these end exactly at the total, so they look like the last chunk of a run that
        // was never begun.
        header.total = header.offset + length + (m_random.chance(1, 2) ? 0 : m_random.between32(1, 100));
        description = "continuation at " + number(header.offset) + " of total " + number(header.total) +
                      " without a start";
        break;
    case 5:
        header.total = 0;
        description = "total 0";
        break;
    case 6:
    case 7:
        // The header is a valid start, but it announces gigabytes and at most 300 bytes come.
        header.total = m_random.chance(1, 2) ? 0xFFFFFFFF : 0x7FFFFFFF;
        header.offset = 0;
        description = "start of a message of total " + hex(header.total);
        break;
    case 8:
        header.total = m_random.chance(1, 2) ? 0xFFFFFFFF : 0x7FFFFFFF;
        // The upper limit keeps the end within the total. The lower one is far beyond the 300
        // bytes that a start from the case above can bring, so this chunk does not continue it by
        // accident.
        header.offset = m_random.between32(0x10000, header.total - length);
        description = "offset " + hex(header.offset) + " of total " + hex(header.total) + " without a start";
        break;
    }
    plan[unit].description = "chunk with " + description;
    out.push_back({chunk(header, payload), unit});
}

void hostile_plans::add_body_unit(builder& plan, bool interleaving_allowed)
{
    std::vector<planned_write> writes;
    const auto kind = m_random.between(1, 100);
    if (kind <= 55) {
        add_whole_unit(plan, writes);
    } else if (kind <= 82) {
        // add_chunk_run() makes its unit first, so the present count is the index that the run
        // will get.
        const auto run = plan.unit_count();
        add_chunk_run(plan, writes);
        if (interleaving_allowed && m_random.chance(1, 6)) {
            const auto mixed_in = m_random.between(1, 4);
            std::vector<planned_write> whole;
            for (std::uint64_t i = 0; i < mixed_in; ++i)
                add_whole_unit(plan, whole);
            // Inserting keeps the chunks in their order. A message may also land before the first
            // chunk or after the last; the run keeps its intended bytes, as whole messages in
            // between are not meant to break it.
            for (auto& write : whole)
                writes.insert(writes.begin() + static_cast<std::ptrdiff_t>(m_random.between(0, writes.size())),
                              std::move(write));
            plan[run].description += ", with " + number(mixed_in) + " whole messages among its chunks";
        }
    } else {
        add_hostile_chunk(plan, writes);
    }
    plan.append(writes);
}

// Sends the start of a run and keeps the rest in m_interrupted for next(). The unit gets no
// intended bytes, since the message is not completed on this connection.
void hostile_plans::add_interrupted_run(builder& plan)
{
    const auto unit = plan.unit("");
    const std::string payload = tagged(unit, m_random.between(2, 4000));
    const auto total = static_cast<std::uint32_t>(payload.size());
    // At least two bytes and at least two pieces, so that one chunk or more is sent and one or
    // more is held back.
    const auto pieces = split(m_random, total, 2);
    const std::size_t sent = m_random.between(1, pieces.size() - 1);
    std::vector<planned_write> writes;
    interrupted_run interrupted{m_connection, {}};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string bytes = chunk(total, pieces[i].offset, payload.substr(pieces[i].offset, pieces[i].length));
        if (i < sent)
            writes.push_back({std::move(bytes), unit});
        else
            interrupted.rest.push_back(std::move(bytes));
    }
    plan[unit].description = "chunk run of total " + number(total) + " cut off after " + number(sent) + " of " +
                             number(pieces.size()) + " chunks";
    plan.append(writes);
    m_interrupted = std::move(interrupted);
}

void hostile_plans::add_ending(builder& plan)
{
    // Comes before the close signal, so that both kinds of ending can find an unfinished message.
    if (m_random.chance(1, 3))
        add_interrupted_run(plan);
    if (m_random.chance(1, 2))
        return;  // the pipe is closed without the close signal
    std::vector<planned_write> signal{{close_signal_bytes, plan.unit("the close signal")}};
    plan.append(signal);
    if (!m_random.chance(1, 3))
        return;
    const auto first_unread = plan.unit_count();
    const auto unread = m_random.between(1, 4);
    for (std::uint64_t i = 0; i < unread; ++i)
        add_body_unit(plan, false);
    // The server stops reading at the close signal, so nothing written after it may be delivered,
    // however well formed. This clears what add_body_unit() had filled in.
    for (auto unit = first_unread; unit < plan.unit_count(); ++unit) {
        plan[unit].description = "after the close signal: " + plan[unit].description;
        plan[unit].intended.reset();
    }
}

connection_plan hostile_plans::next()
{
    // Raised before use, so connections count from 1, as they do in the client's labels.
    ++m_connection;
    builder plan;
    // The exchange empties m_interrupted even when the draw decides against sending, so a rest can
    // only go to the very next connection. There its chunks have no start, and nothing of them is
    // intended: a run must not carry over from one connection to another.
    if (auto interrupted = std::exchange(m_interrupted, std::nullopt); interrupted && m_random.chance(1, 2)) {
        const auto unit =
            plan.unit("the rest of the chunk run cut off on connection " + number(interrupted->connection));
        std::vector<planned_write> writes;
        for (auto& bytes : interrupted->rest)
            writes.push_back({std::move(bytes), unit});
        plan.append(writes);
    }
    // With 0 units and a bare ending, the client connects and leaves without writing.
    const auto units = m_random.between(0, 10);
    for (std::uint64_t i = 0; i < units; ++i)
        add_body_unit(plan, true);
    add_ending(plan);
    return plan.take();
}

}  // namespace vo::test
