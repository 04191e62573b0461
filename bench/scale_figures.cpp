// The scale run: 64 servers in one process, 16 sender processes that each
// send one-shot to 4 servers of their own in turn, every delivery checked
// and accounted for. The senders' designed rate follows from the one pause
// after a one-shot send's write (transport/pipe_ends.cpp): one message per
// 100 ms per sender, and no server is ever busy, since each has one sender.
#include "bench_run.h"
#include "scale_message.h"
#include "system_counters.h"

#include <VoPipe.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace bench {
namespace {

constexpr int servers = 64;
// Has to divide `servers` evenly, since each sender gets servers / senders of them: 64 / 16 = 4,
// so sender 3 has servers 12 to 15.
constexpr int senders = 16;
constexpr std::uint32_t message_size = 64 * 1024;
// Sets the reference for the rate rows: 16 senders x 10 = 160 messages per second, which at 64 KiB
// each is 10 MiB/s.
constexpr double designed_per_sender = 10.0;  // messages per second: one per 100 ms write pause

std::string temporary_path(const std::string& leaf)
{
#if defined(_WIN32)
    char directory[MAX_PATH];
    const DWORD length = GetTempPathA(sizeof directory, directory);
    // The directory from GetTempPathA already ends with a backslash, so the leaf follows directly.
    return std::string(directory, length) + leaf;
#else
    return "/tmp/" + leaf;
#endif
}

// What one sender reported. A default number_set has size 0 and answers false for every number, so
// a sender without a report counts as having sent nothing.
struct sender_result {
    scale::number_set ok;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::string failures;
};

}  // namespace

// Runs in fixed phases: servers up, senders armed, common start, sends reported, host's ledger
// fetched, both sides compared. The first problem fills `failure`, which skips the later phases
// but neither the waits for the children nor the table rows, so a failed run still adds its rows,
// with the reason and no samples.
void add_scale_figures(const run_options& options, figure_table& table)
{
    table.heading("scale: 64 servers in one process, 16 sender processes, one-shot 64 KiB each");
    const auto messages = static_cast<std::uint32_t>(options.short_run ? 5 : 150);
    const std::string prefix = unique_name("scale");
    const std::string go_file = temporary_path(prefix + ".go");
    std::string failure;

    child_process host("scale-host", {prefix, std::to_string(servers), std::to_string(messages)});
    const auto ready = host.wait_for("ready", child_start_ms);
    std::vector<std::unique_ptr<child_process>> sending;
    std::vector<sender_result> results(senders);
    if (!ready)
        failure = "the host process did not start its servers";
    for (int id = 0; id < senders && failure.empty(); ++id) {
        sending.push_back(std::make_unique<child_process>(
            "scale-sender",
            std::vector<std::string>{std::to_string(id), prefix, std::to_string(id * (servers / senders)),
                                     std::to_string(servers / senders), std::to_string(messages),
                                     std::to_string(message_size), go_file}));
    }
    // Every sender has to be armed before the start time is chosen; otherwise process start-up
    // would count as sending time.
    for (auto& sender : sending) {
        if (failure.empty() && !sender->wait_for("armed", child_start_ms))
            failure = "a sender process did not start";
    }
    // 200 ms ahead, so that the senders, which poll for the file every 2 ms, have read the time
    // before it comes. This needs now_ns() to mean the same in all these processes.
    const std::int64_t start = now_ns() + 200'000'000;
    if (failure.empty()) {
        {
            // Written under another name and renamed when complete, so no sender can read half a
            // number. The inner block closes the stream, and so flushes it, before the rename.
            std::ofstream go(go_file + ".part");
            go << start << "\n";
        }
        // On Windows std::rename fails when the target exists.
        std::remove(go_file.c_str());
        std::rename((go_file + ".part").c_str(), go_file.c_str());
    }
    // Three times the designed duration plus the start allowance: 150 messages give 150 x 100 x 3
    // = 45000 ms on top of child_start_ms.
    const int send_deadline = static_cast<int>(messages) * 100 * 3 + child_start_ms;
    for (auto& sender : sending) {
        if (!failure.empty())
            break;
        const auto line = sender->wait_for("sent", send_deadline);
        if (!line) {
            failure = "a sender did not report";
            break;
        }
        const fields words = parse_fields(*line);
        // Filed under the id in the line, the same id that the host's records use, so that both
        // sides can be compared below.
        auto& result = results[static_cast<std::size_t>(field_number(words, "id", 0))];
        result.ok = scale::number_set::from_text(words.count("ok") ? words.at("ok") : "", messages);
        result.start = static_cast<std::int64_t>(field_number(words, "start", 0));
        result.end = static_cast<std::int64_t>(field_number(words, "end", 0));
        result.failures = words.count("failures") ? words.at("failures") : "";
    }
    for (auto& sender : sending)
        sender->wait(report_ms);
    // Removed only after the waits above, because a sender needs the file until it has read the
    // start time.
    std::remove(go_file.c_str());

    // Every sender has returned from its last send: the host reports.
    std::map<std::uint32_t, scale::number_set> seen;
    fields delivered;
    if (failure.empty()) {
        static constexpr char request[] = "bench-report";
        // One request to server 0 is enough, since all servers of the host process share one
        // ledger.
        if (SendPipeMsg((prefix + "-0").c_str(), request, sizeof request - 1, 0) != PIPE_SUCCESS)
            failure = "the report request could not be sent";
    }
    // The host writes a line for each sender it heard from, then the totals; the "delivered" line
    // therefore ends the loop.
    while (failure.empty()) {
        const auto line = host.read_line(report_ms);
        if (!line) {
            failure = "the host did not report";
            break;
        }
        const fields words = parse_fields(*line);
        if (words.count("sender"))
            seen[static_cast<std::uint32_t>(field_number(words, "id", 0))] =
                scale::number_set::from_text(words.at("seen"), messages);
        if (words.count("delivered")) {
            delivered = words;
            break;
        }
    }
    host.wait(report_ms);

    // Example with 5 messages, where the sender confirmed 0 to 3 and the host saw 0, 1 and 4:
    // sent_ok is 4, lost is 2 (numbers 2 and 3), unsent is 1 and failed_sends is 1 (both number
    // 4).
    std::uint64_t sent_ok = 0, lost = 0, unsent = 0, failed_sends = 0;
    std::int64_t last_end = start;
    std::string failure_kinds;
    for (std::uint32_t id = 0; id < static_cast<std::uint32_t>(senders); ++id) {
        const auto& result = results[id];
        const scale::number_set empty(messages);
        const auto& arrived = seen.count(id) ? seen.at(id) : empty;
        for (std::uint32_t number = 0; number < messages; ++number) {
            sent_ok += result.ok.has(number);
            lost += result.ok.has(number) && !arrived.has(number);
            unsent += !result.ok.has(number) && arrived.has(number);
            failed_sends += !result.ok.has(number);
        }
        last_end = std::max(last_end, result.end);
        if (!result.failures.empty() && result.failures != "none")
            failure_kinds += " sender " + std::to_string(id) + ": " + result.failures;
    }
    // From the common start to the end of the slowest sender. 2400 confirmed sends in 15 s make
    // 160 per second. Without any sender's report the span is 0 and the rate stays 0.
    const double seconds = static_cast<double>(last_end - start) / 1e9;
    const double rate = seconds > 0 ? static_cast<double>(sent_ok) / seconds : 0;
    const double designed = senders * designed_per_sender;
    const double duplicates = field_number(delivered, "duplicates", 0);
    const double corrupt = field_number(delivered, "corrupt", 0);
    // A send that failed and never arrived is consistent, so it is not counted here but only in
    // failed_sends.
    const double wrong = static_cast<double>(lost + unsent) + duplicates + corrupt;
    // Kept apart from `failure`, so that lost or corrupt messages mark their own row and leave the
    // other rows their figures.
    std::string accounting_failure = failure;
    if (failure.empty() && wrong > 0)
        accounting_failure = std::to_string(lost) + " lost, " + std::to_string(unsent) + " not sent, " +
                             format_value(duplicates) + " twice, " + format_value(corrupt) + " corrupt";
    auto one = [&](double value) { return failure.empty() ? std::vector<double>{value} : std::vector<double>{}; };

    table.add({"scale: messages per second (sent and delivered)", "/s", one(rate), designed,
               "16 senders x 1 message per 100 ms write pause (the designed rate, a ceiling)", failure});
    table.add({"scale: MiB per second", "MiB/s", one(rate * message_size / mib), designed * message_size / mib,
               "the designed rate x 64 KiB", failure});
    table.add({"scale: messages lost, twice, corrupt or never sent", "", one(wrong), 0,
               "0: every send with status 0 delivered once and whole, nothing else", accounting_failure});
    table.add({"scale: sends that failed", "", one(static_cast<double>(failed_sends)), 0,
               failure_kinds.empty() ? "0 of " + std::to_string(messages * senders)
                                     : "by status:" + failure_kinds,
               failure});
    // The ready line carries the host's memory once all servers were up, the baseline for the two
    // growth rows.
    const fields start_words = ready ? parse_fields(*ready) : fields{};
    table.add({"scale: server process resident growth over the run", "MiB",
               one((field_number(delivered, "resident", 0) - field_number(start_words, "resident", 0)) / mib), 0,
               "0: from all servers started to the end of the run", failure});
    table.add({"scale: server process committed growth over the run", "MiB",
               one((field_number(delivered, "committed", 0) - field_number(start_words, "committed", 0)) / mib), 0,
               "0: from all servers started to the end of the run", failure});
}

}  // namespace bench
