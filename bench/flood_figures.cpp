// A flood: one client writes 16-byte messages as fast as the pipe takes them
// into a server whose callback sleeps 50 ms, and hangs up.
//
// Floors:
// - Messages per second: the callback's own rate, one call every 50 ms. The
//   server runs up to its bound of deliveries in flight at once
//   (transport/delivery_bound.h), so the ratio is how many callbacks ran side
//   by side: at most the bound's 8.
// - Threads per server: the bound's, a receive thread, 4 pool workers and one
//   temporary thread per delivery in flight.
// - Memory per server: the bound's 4 MiB of messages and the 2 MiB receive
//   buffer. The committed size also counts the stacks of the threads above
//   (on Linux 8 MiB of address space each), so its ratio is well above 1.
// - CPU of a flood held at the bound: the same stream into a callback that
//   returns at once, which the bound never holds for long.
//
// With them, what a server's receiver spends on messages of 1.5 MiB, which
// travel whole (no chunks): CPU per MiB against a raw reader of the same
// bytes plus the fresh pages that each such message is delivered in, and the
// receiver's extra peak resident memory against one message.
#include "bench_run.h"
#include "receiver_report.h"
#include "raw_transport.h"
#include "system_counters.h"
#include "platform/platform.h"
#include "transport/delivery_bound.h"
#include "transport/pipe_path.h"

#include <VoPipe.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace bench {
namespace {

constexpr int callback_ms = 50;
constexpr std::uint32_t message_bytes = 16;

struct flood_counts {
    std::atomic<std::uint32_t> delivered{0};
    std::atomic<bool> ended{false};
    int callback_ms = 0;
};

std::int32_t VOPIPE_CALL slow_delivery(std::uint32_t code, const void*, std::uint32_t, const char*, void* context)
{
    auto& counts = *static_cast<flood_counts*>(context);
    if (code == PIPE_MSG_OFFLINE) {
        counts.ended = true;
        return 0;
    }
    if (counts.callback_ms > 0)
        sleep_ms(counts.callback_ms);
    counts.delivered.fetch_add(1);
    return 0;
}

struct flood_round {
    double cpu_ms = 0;  // the whole process's, sampler excluded
    double messages_per_s = 0;
    double threads = 0;
    double committed_mib = 0;
    std::string failure;
};

// With `sampled`, a thread samples the process's threads and memory meanwhile.
flood_round run_flood(std::uint32_t messages, int delivery_ms, bool sampled)
{
    flood_round round;
    const std::string name = unique_name("flood");
    vo::pipe_path_buffer path{};
    if (!vo::build_pipe_path(name.c_str(), path)) {
        round.failure = "no path for the name";
        return round;
    }
    const int threads_before = thread_count();
    committed_sampler sampler;
    sampler.take_peak();
    std::atomic<int> peak_threads{threads_before};
    std::atomic<bool> sampling{true};
    std::thread thread_sampler([&] {
        while (sampling && sampled) {
            peak_threads = std::max(peak_threads.load(), thread_count());
            sleep_ms(10);
        }
    });
    const std::uint64_t committed_before = memory_now().committed;
    flood_counts counts;
    counts.callback_ms = delivery_ms;
    const std::int64_t cpu_before = process_cpu_ns() - sampler.own_cpu_ns();
    if (InitPipeServer(name.c_str(), slow_delivery, &counts) != PIPE_SUCCESS) {
        round.failure = "InitPipeServer failed";
    } else {
        const std::int64_t start = now_ns();
        const vo::platform::handle client = vo::platform::open_pipe(path.data());
        if (!vo::platform::is_valid(client)) {
            round.failure = "the client could not open the pipe";
        } else {
            std::uint8_t message[message_bytes];
            std::memset(message, 'f', sizeof message);
            for (std::uint32_t i = 0; i < messages && round.failure.empty(); ++i) {
                std::uint32_t written = 0;
                if (!vo::platform::write_pipe(client, message, sizeof message, written))
                    round.failure = "a write failed";
            }
            vo::platform::close_handle(client);
        }
        const std::int64_t deadline = now_ns() + std::int64_t{messages} * delivery_ms * 1'000'000 + 60'000'000'000;
        while (!(counts.ended && counts.delivered.load() == messages) && now_ns() < deadline)
            sleep_ms(10);
        const double seconds = static_cast<double>(now_ns() - start) / 1e9;
        if (round.failure.empty() && counts.delivered.load() != messages)
            round.failure = "not every message was delivered";
        round.messages_per_s = counts.delivered.load() / seconds;
        ClosePipeServer(name.c_str());
    }
    round.cpu_ms = ms_of_ns(process_cpu_ns() - sampler.own_cpu_ns() - cpu_before);
    sampling = false;
    thread_sampler.join();
    // The thread sampler itself is not the server's.
    round.threads = peak_threads.load() - threads_before - 1;
    const std::uint64_t peak = std::max(sampler.take_peak(), committed_before);
    round.committed_mib = static_cast<double>(peak - committed_before) / mib;
    return round;
}

// `count` messages of `size` bytes on one connection (a kept handle) to a
// fresh receiving process each round, the library's or the raw one; the
// receivers' reports. Several messages a report, so that a system that counts
// CPU time in coarse ticks (Wine) still shows it.
std::vector<receiver_report> receive_whole_messages(bool raw, std::uint32_t size, std::uint32_t count, int rounds,
                                                    std::string& failure)
{
    std::vector<receiver_report> reports;
    const std::vector<std::uint8_t> message(size, 'w');
    for (int round = 0; round < rounds && failure.empty(); ++round) {
        receiver_process receiver(raw, unique_name(raw ? "rawwhole" : "whole"));
        if (!receiver.ready()) {
            failure = "the receiving process did not start";
            break;
        }
        bool sent = true;
        if (raw) {
            raw::client client;
            std::uint32_t error = 0;
            sent = client.connect(receiver.name(), error);
            for (std::uint32_t i = 0; i < count && sent; ++i)
                sent = client.write_message(message.data(), size);
        } else {
            sent = OpenPipe(receiver.name().c_str()) == PIPE_SUCCESS;
            for (std::uint32_t i = 0; i < count && sent; ++i)
                sent = SendPipeMsg(receiver.name().c_str(), message.data(), size, 1) == PIPE_SUCCESS;
            ClosePipeHandle(receiver.name().c_str());
        }
        const auto report = sent ? receiver.next_report() : std::nullopt;
        if (!report || report->bytes != std::uint64_t{size} * count)
            failure = sent ? "the receiver did not report every message" : "a send failed";
        else
            reports.push_back(*report);
    }
    return reports;
}

std::vector<double> per_report(const std::vector<receiver_report>& reports, double receiver_report::*member,
                               double scale)
{
    std::vector<double> values;
    for (const receiver_report& report : reports)
        values.push_back(report.*member * scale);
    return values;
}

double median_of(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void add_whole_message_figures(const run_options& options, figure_table& table)
{
    constexpr std::uint32_t size = 0x180000;  // 1.5 MiB
    constexpr std::uint32_t count = 8;
    constexpr double size_mib = static_cast<double>(size) / mib;
    const int rounds = repetitions(options, 5, 3);
    std::string failure;
    const auto library = receive_whole_messages(false, size, count, rounds, failure);
    const auto raw_reads = receive_whole_messages(true, size, count, rounds, failure);
    const double raw_ms = median_of(per_report(raw_reads, &receiver_report::cpu_ns, 1e-6 / (size_mib * count)));
    const double fresh = fresh_pages_cpu_ms_per_mib(size);
    if (failure.empty() && fresh < 0)
        failure = "the fresh pages could not be had";
    table.add({"receiver CPU per MiB, 8 x 1.5 MiB on a kept handle, against raw + fresh pages", "ms",
               per_report(library, &receiver_report::cpu_ns, 1e-6 / (size_mib * count)), raw_ms + fresh,
               "raw receiving process (" + format_value(raw_ms) + " ms/MiB) + " + format_value(fresh) +
                   " ms/MiB for the message's fresh pages, same run",
               failure});
    table.add({"receiver's extra peak resident, 8 x 1.5 MiB on a kept handle", "MiB",
               per_report(library, &receiver_report::peak_resident, 1.0 / mib), size_mib,
               "one message (VmHWM after a reset / PeakWorkingSetSize, fresh process)", failure});
}

}  // namespace

void add_flood_figures(const run_options& options, figure_table& table)
{
    table.heading("flood: a client writes 16-byte messages as fast as it can into a 50 ms callback");
    const std::uint32_t messages = options.short_run ? 400 : 2000;
    std::vector<double> rates, threads, memory, held_cpu, unbound_cpu;
    std::string failure;
    for (int repetition = 0; repetition < repetitions(options, 3, 1) && failure.empty(); ++repetition) {
        const flood_round round = run_flood(messages, callback_ms, true);
        failure = round.failure;
        rates.push_back(round.messages_per_s);
        threads.push_back(round.threads);
        memory.push_back(round.committed_mib);
    }
    std::string cpu_failure = failure;
    for (int repetition = 0; repetition < repetitions(options, 3, 1) && cpu_failure.empty(); ++repetition) {
        const flood_round held = run_flood(messages, callback_ms, false);
        const flood_round unbound = run_flood(messages, 0, false);
        cpu_failure = !held.failure.empty() ? held.failure : unbound.failure;
        held_cpu.push_back(held.cpu_ms);
        unbound_cpu.push_back(unbound.cpu_ms);
    }
    constexpr double bound = vo::delivery_bound::most_deliveries;
    table.add({"flood into a 50 ms callback, " + std::to_string(messages) + " messages", "msg/s", rates,
               1000.0 / callback_ms, "the callback's own rate, one call per 50 ms (ratio: callbacks side by side)",
               failure});
    table.add({"flood: peak threads per server", "threads", threads, 1 + 4 + bound,
               "the bound: receive thread + 4 workers + 4 deliveries in flight", failure});
    table.add({"flood: peak committed memory per server", "MiB", memory,
               static_cast<double>(vo::delivery_bound::most_bytes) / mib + 2.0,
               "the bound: 4 MiB of messages + the 2 MiB receive buffer (thread stacks come on top)", failure});
    const double unbound = median_of(unbound_cpu);
    table.add({"flood held at the bound: process CPU", "ms", held_cpu, unbound,
               "the same stream into a callback that returns at once (" + format_value(unbound) + " ms), same run",
               cpu_failure});
    add_whole_message_figures(options, table);
}

}  // namespace bench
