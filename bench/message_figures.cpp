// What a message costs: one-shot sends of 64 B, 2 MiB + 1 B and 64 MiB and
// 20 sends of 64 B through a kept handle, each from this process to a receiving process of
// its own, beside the same bytes over the system's own pipe.
//
// The floors follow from the sender's designed pauses (transport/pipe_ends.cpp):
// every write is followed by 100 ms, so a one-shot send of a raw message
// takes one pause (the close signal is written without one), a message of
// 64 MiB travels as 33 chunks of at most 0x1FFFEC bytes and takes 33 pauses,
// and its last chunk is written, and can be delivered, after 32 of them. The
// receiver reads each write during the pause after it, so of the raw
// transport's time for the same writes, measured here, the floor adds one
// write's share: the last, which nothing overlaps.
#include "bench_run.h"
#include "raw_transport.h"
#include "receiver_report.h"
#include "system_counters.h"

#include <VoPipe.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace bench {
namespace {

constexpr double pause_ms = 100.0;                      // after every write
constexpr std::uint32_t chunk_payload = 0x200000 - 20;  // PIPE_CHUNK_DATA_SIZE
constexpr std::uint32_t frame_header = 20;

std::uint32_t chunks_of(std::uint64_t size)
{
    return static_cast<std::uint32_t>((size + chunk_payload - 1) / chunk_payload);
}

std::string ms_text(double value) { return format_value(value) + " ms"; }

// One repetition of a send, as both the library and the raw transport give it.
struct send_sample {
    double sender_ms = 0;       // the sender's calls
    double first_ms = 0;        // send start to the first arrival
    double last_ms = 0;         // send start to the last arrival
    double sender_cpu_ns = 0;   // this process's CPU during the sender's calls
    double wineserver_ns = -1;  // the wine server's CPU from the send's start to the report
    receiver_report report;
};

struct samples {
    std::vector<send_sample> all;
    std::string failure;

    std::vector<double> of(double send_sample::*member, double scale = 1.0) const
    {
        std::vector<double> values;
        for (const auto& one : all)
            values.push_back(one.*member * scale);
        return values;
    }
    std::vector<double> of_report(double receiver_report::*member, double scale) const
    {
        std::vector<double> values;
        for (const auto& one : all)
            values.push_back(one.report.*member * scale);
        return values;
    }
};

// The raw transport's writes of a message as the library's: raw, or, past one
// pipe message, as chunks of the library's sizes, each its header and a
// slice of the message written as one message.
bool raw_write(raw::client& client, const std::vector<std::uint8_t>& message)
{
    const auto size = static_cast<std::uint32_t>(message.size());
    if (size <= 0x200000)
        return client.write_message(message.data(), size);
    const std::uint8_t header[frame_header] = {};
    for (std::uint32_t offset = 0; offset < size; offset += chunk_payload) {
        const std::uint32_t payload = std::min(size - offset, chunk_payload);
        if (!client.write_message_parts(header, frame_header, message.data() + offset, payload))
            return false;
    }
    return true;
}

// The raw transport's one-shot: connect, the same writes as the library's, close.
bool raw_send(const std::string& name, const std::vector<std::uint8_t>& message)
{
    raw::client client;
    std::uint32_t error = 0;
    return client.connect(name, error) && raw_write(client, message);
}

// Sends `message` one-shot `count` times to a receiver, the library's or the
// raw one, and takes each repetition's figures. With `fresh`, every
// repetition gets a receiving process of its own, so that its peak memory
// starts from a process that has seen no large message; otherwise `given`,
// when there is one, receives them all.
samples one_shot(const run_options& options, bool raw, const std::vector<std::uint8_t>& message, int count,
                 bool fresh, receiver_process* given = nullptr)
{
    samples result;
    std::unique_ptr<receiver_process> made;
    receiver_process* receiver = fresh ? nullptr : given;
    const bool chunked = message.size() > 0x200000;
    for (int round = 0; round < count; ++round) {
        if (receiver == nullptr || fresh) {
            made.reset();
            made = std::make_unique<receiver_process>(raw, unique_name(raw ? "raw" : "oneshot"));
            receiver = made.get();
            if (!receiver->ready()) {
                result.failure = "the receiving process did not start";
                return result;
            }
        }
        send_sample sample;
        const std::int64_t wine_before = other_process_cpu_ns(options.wineserver_pid);
        const std::int64_t cpu_before = process_cpu_ns();
        const std::int64_t start = now_ns();
        const bool sent = raw ? raw_send(receiver->name(), message)
                              : SendPipeMsg(receiver->name().c_str(), message.data(),
                                            static_cast<std::uint32_t>(message.size()), 0) == PIPE_SUCCESS;
        const std::int64_t end = now_ns();
        const std::int64_t cpu_after = process_cpu_ns();
        if (!sent) {
            result.failure = "a send failed";
            return result;
        }
        const auto report = receiver->next_report();
        const std::int64_t wine_after = other_process_cpu_ns(options.wineserver_pid);
        // The raw transport writes the library's chunk headers too.
        const std::uint64_t expected = message.size() + (raw && chunked ? chunks_of(message.size()) * frame_header : 0);
        if (!report || report->bytes != expected) {
            result.failure = "the receiver did not report the whole message";
            return result;
        }
        sample.report = *report;
        sample.sender_ms = ms_of_ns(end - start);
        sample.first_ms = ms_of_ns(report->first - start);
        sample.last_ms = ms_of_ns(report->last - start);
        sample.sender_cpu_ns = static_cast<double>(cpu_after - cpu_before);
        if (wine_before >= 0 && wine_after >= 0)
            sample.wineserver_ns = static_cast<double>(wine_after - wine_before);
        result.all.push_back(sample);
    }
    return result;
}

// `count` messages through a kept handle (the library) or one connection
// (raw), to `given` or to a receiver of their own.
samples kept_handle(bool raw, const std::vector<std::uint8_t>& message, int count, int rounds,
                    receiver_process* given = nullptr)
{
    samples result;
    std::unique_ptr<receiver_process> made;
    if (given == nullptr)
        made = std::make_unique<receiver_process>(raw, unique_name(raw ? "raw-kept" : "kept"));
    receiver_process& receiver = given != nullptr ? *given : *made;
    if (!receiver.ready()) {
        result.failure = "the receiving process did not start";
        return result;
    }
    const auto size = static_cast<std::uint32_t>(message.size());
    for (int round = 0; round < rounds; ++round) {
        raw::client client;
        std::uint32_t error = 0;
        const bool opened = raw ? client.connect(receiver.name(), error) : OpenPipe(receiver.name().c_str()) == 0;
        if (!opened) {
            result.failure = "the connection could not be opened";
            return result;
        }
        bool sent = true;
        const std::int64_t cpu_before = process_cpu_ns();
        const std::int64_t start = now_ns();
        for (int i = 0; i < count && sent; ++i)
            sent = raw ? raw_write(client, message)
                       : SendPipeMsg(receiver.name().c_str(), message.data(), size, 1) == PIPE_SUCCESS;
        const std::int64_t end = now_ns();
        const std::int64_t cpu_after = process_cpu_ns();
        if (raw)
            client.close();
        else
            ClosePipeHandle(receiver.name().c_str());
        const auto report = receiver.next_report();
        // The raw receiver counts each chunk of a chunked message.
        const std::uint64_t arrivals = static_cast<std::uint64_t>(count) * (raw && size > 0x200000 ? chunks_of(size) : 1);
        if (!sent || !report || report->messages != arrivals) {
            result.failure = "a send failed or a message did not arrive";
            return result;
        }
        send_sample sample;
        sample.report = *report;
        sample.sender_ms = ms_of_ns(end - start);
        sample.first_ms = ms_of_ns(report->first - start);
        sample.last_ms = ms_of_ns(report->last - start);
        sample.sender_cpu_ns = static_cast<double>(cpu_after - cpu_before);
        result.all.push_back(sample);
    }
    return result;
}

// A receiving process of each kind, shared by the figures that need no fresh
// one: a start of the library's takes its 1 s check.
struct receivers {
    receiver_process library{false, unique_name("messages")};
    receiver_process raw{true, unique_name("raw-messages")};
};

figure make(const std::string& name, const std::string& unit, std::vector<double> values, double floor,
            std::string floor_from, const std::string& failure)
{
    figure row{name, unit, std::move(values), floor, std::move(floor_from), failure};
    return row;
}

std::string either_failure(const samples& a, const samples& b)
{
    return !a.failure.empty() ? a.failure : (!b.failure.empty() ? "raw transport: " + b.failure : std::string());
}

void add_small_one_shot(const run_options& options, figure_table& table, const char* raw_name, receivers& shared)
{
    const std::vector<std::uint8_t> message(64, 'm');
    const int rounds = repetitions(options, 10, 3);
    const samples library = one_shot(options, false, message, rounds, false, &shared.library);
    const samples raw = one_shot(options, true, message, rounds, false, &shared.raw);
    const std::string failure = either_failure(library, raw);
    const double raw_send_ms = median(raw.of(&send_sample::sender_ms));
    const double raw_arrival_ms = median(raw.of(&send_sample::first_ms));
    table.add(make("one-shot 64 B: sender's time", "ms", library.of(&send_sample::sender_ms), pause_ms + raw_send_ms,
                   "1 write pause (100 ms) + " + std::string(raw_name) + " connect, write, close (" +
                       ms_text(raw_send_ms) + ")",
                   failure));
    table.add(make("one-shot 64 B: send start to the callback", "ms", library.of(&send_sample::first_ms),
                   raw_arrival_ms,
                   std::string(raw_name) + " connect and write to the end of the read (no designed pause)",
                   failure));
    table.add(make("one-shot 64 B: sender CPU per message", "us", library.of(&send_sample::sender_cpu_ns, 1e-3),
                   median(raw.of(&send_sample::sender_cpu_ns, 1e-3)),
                   std::string(raw_name) + " connect, write, close, same run", failure));
    table.add(make("one-shot 64 B: receiver CPU per message", "us",
                   library.of_report(&receiver_report::cpu_ns, 1e-3),
                   median(raw.of_report(&receiver_report::cpu_ns, 1e-3)),
                   std::string(raw_name) + " accept, read to the end, close, same run", failure));
}

void add_kept_handle(const run_options& options, figure_table& table, const char* raw_name, receivers& shared)
{
    constexpr int sends = 20;
    const std::vector<std::uint8_t> message(64, 'k');
    const int rounds = repetitions(options, 5, 1);
    const samples library = kept_handle(false, message, sends, rounds, &shared.library);
    const samples raw = kept_handle(true, message, sends, rounds, &shared.raw);
    const std::string failure = either_failure(library, raw);
    const double raw_send_ms = median(raw.of(&send_sample::sender_ms));
    const double raw_last_ms = median(raw.of(&send_sample::last_ms));
    table.add(make("20 kept-handle sends of 64 B: sender's time", "ms", library.of(&send_sample::sender_ms),
                   sends * pause_ms + raw_send_ms / sends,
                   "20 write pauses + 1/20 of " + std::string(raw_name) + " 20 writes (" + ms_text(raw_send_ms) + ")",
                   failure));
    table.add(make("20 kept-handle sends of 64 B: first send to the 20th callback", "ms",
                   library.of(&send_sample::last_ms), (sends - 1) * pause_ms + raw_last_ms / sends,
                   "19 write pauses + 1/20 of " + std::string(raw_name) + " 20 writes to the last read (" +
                       ms_text(raw_last_ms) + ")",
                   failure));
    // The receiver's whole connection, its open, its idle peeks between the
    // sends and its end, shared among the 20 messages.
    table.add(make("kept handle, 64 B: receiver CPU per message", "us",
                   library.of_report(&receiver_report::cpu_ns, 1e-3 / sends),
                   median(raw.of_report(&receiver_report::cpu_ns, 1e-3 / sends)),
                   std::string(raw_name) + " reader of one connection, same 20 messages, same run", failure));
}

// A message one byte longer than a chunk's payload and its header: two
// chunks, the second of one byte, as the sender's copies show most. One-shot,
// the sender's CPU includes its open and close; through a kept handle, only
// the send.
void add_two_chunk_send(const run_options& options, figure_table& table, const char* raw_name, receivers& shared)
{
    constexpr std::uint32_t size = 0x200000 + 1;
    constexpr double size_mib = size / mib;
    std::vector<std::uint8_t> message(size);
    for (std::size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    const int rounds = repetitions(options, 10, 1);
    const std::string floor_from =
        std::string(raw_name) + " same 2 chunk writes, each gathered from header and payload where the system "
                                "allows (Win32: joined in one reused buffer), same run";
    const samples library = one_shot(options, false, message, rounds, false, &shared.library);
    const samples raw = one_shot(options, true, message, rounds, false, &shared.raw);
    table.add(make("sender CPU per MiB (2 MiB + 1 B one-shot)", "ms",
                   library.of(&send_sample::sender_cpu_ns, 1e-6 / size_mib),
                   median(raw.of(&send_sample::sender_cpu_ns, 1e-6 / size_mib)), floor_from,
                   either_failure(library, raw)));
    const samples library_kept = kept_handle(false, message, 1, rounds, &shared.library);
    const samples raw_kept = kept_handle(true, message, 1, rounds, &shared.raw);
    table.add(make("sender CPU per MiB (2 MiB + 1 B through a kept handle)", "ms",
                   library_kept.of(&send_sample::sender_cpu_ns, 1e-6 / size_mib),
                   median(raw_kept.of(&send_sample::sender_cpu_ns, 1e-6 / size_mib)), floor_from,
                   either_failure(library_kept, raw_kept)));
}

void add_large_one_shot(const run_options& options, figure_table& table, const char* raw_name)
{
    constexpr std::uint64_t size = 64ull << 20;
    constexpr double size_mib = 64.0;
    std::vector<std::uint8_t> message(size);
    for (std::size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    const int rounds = repetitions(options, 5, 1);
    const samples library = one_shot(options, false, message, rounds, true);
    const samples raw = one_shot(options, true, message, rounds, false);
    const std::string failure = either_failure(library, raw);
    const std::uint32_t chunks = chunks_of(size);
    const double raw_send_ms = median(raw.of(&send_sample::sender_ms));
    const double raw_last_ms = median(raw.of(&send_sample::last_ms));
    const std::string raw_word(raw_name);

    table.add(make("one-shot 64 MiB: sender's time", "ms", library.of(&send_sample::sender_ms),
                   chunks * pause_ms + raw_send_ms / chunks,
                   std::to_string(chunks) + " chunk write pauses + 1/" + std::to_string(chunks) + " of " + raw_word +
                       " same writes (" + ms_text(raw_send_ms) + ")",
                   failure));
    table.add(make("one-shot 64 MiB: send start to the callback", "ms", library.of(&send_sample::last_ms),
                   (chunks - 1) * pause_ms + raw_last_ms / chunks,
                   std::to_string(chunks - 1) + " pauses before the last chunk + 1/" + std::to_string(chunks) + " of " +
                       raw_word + " to the last read (" + ms_text(raw_last_ms) + ")",
                   failure));
    table.add(make("one-shot 64 MiB: receiver's extra peak resident", "MiB",
                   library.of_report(&receiver_report::peak_resident, 1.0 / mib), size_mib,
                   "the message once (peak: VmHWM after a reset / PeakWorkingSetSize, fresh process)", failure));
    table.add(make("one-shot 64 MiB: receiver's extra peak committed", "MiB",
                   library.of_report(&receiver_report::peak_committed, 1.0 / mib), size_mib,
                   "the message once (VmData / committed private regions, sampled every 10 ms)", failure));
    table.add(make("one-shot 64 MiB: receiver's resident held after it", "MiB",
                   library.of_report(&receiver_report::held_resident, 1.0 / mib), 0,
                   "0: 300 ms after the connection ended", failure));
    table.add(make("one-shot 64 MiB: receiver's committed held after it", "MiB",
                   library.of_report(&receiver_report::held_committed, 1.0 / mib), 0,
                   "0: 300 ms after the connection ended", failure));

    const double raw_receiver = median(raw.of_report(&receiver_report::cpu_ns, 1e-6 / size_mib));
    const double raw_sender = median(raw.of(&send_sample::sender_cpu_ns, 1e-6 / size_mib));
    table.add(make("receiver CPU per MiB (64 MiB one-shot)", "ms",
                   library.of_report(&receiver_report::cpu_ns, 1e-6 / size_mib),
                   raw_receiver, raw_word + " receiving process, same bytes, same run", failure));
    // Nothing of a message is kept once it is delivered, so every chunked
    // message is put together in fresh pages, which the raw read into one
    // reused buffer never pays for.
    const double fresh = fresh_pages_cpu_ms_per_mib(static_cast<std::size_t>(size_mib) * 0x100000);
    table.add(make("receiver CPU per MiB, against raw + the message's fresh pages", "ms",
                   library.of_report(&receiver_report::cpu_ns, 1e-6 / size_mib), raw_receiver + fresh,
                   raw_word + " receiving process + " + format_value(fresh) +
                       " ms/MiB for fresh pages (reserve, commit 2 MiB at a time, write, release), same run",
                   fresh < 0 ? "the fresh pages could not be had" : failure));
    table.add(make("sender CPU per MiB (64 MiB one-shot)", "ms",
                   library.of(&send_sample::sender_cpu_ns, 1e-6 / size_mib),
                   raw_sender, raw_word + " sending process, same bytes, same run", failure));
    if (options.wineserver_pid > 0) {
        const double raw_wine = median(raw.of(&send_sample::wineserver_ns, 1e-6 / size_mib));
        table.add(make("wine server CPU per MiB (64 MiB one-shot, both ends)", "ms",
                       library.of(&send_sample::wineserver_ns, 1e-6 / size_mib), raw_wine,
                       "the same over the raw Win32 pipe (/proc/<wineserver>/stat; Wine's CPU times tick in 10 ms)",
                       failure));
    }
}

}  // namespace

void add_message_figures(const run_options& options, figure_table& table)
{
#if defined(_WIN32)
    const char* raw_name = "raw Win32 pipe:";
#else
    const char* raw_name = "raw Unix socket:";
#endif
    table.heading("messages, from this process to a receiving process");
    {
        receivers shared;
        add_small_one_shot(options, table, raw_name, shared);
        add_kept_handle(options, table, raw_name, shared);
        add_two_chunk_send(options, table, raw_name, shared);
    }
    add_large_one_shot(options, table, raw_name);
}

}  // namespace bench
