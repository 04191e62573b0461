// The processes of the scale run: one host of many servers that checks and
// records every delivery, and the sender processes.
#include "bench_run.h"
#include "scale_message.h"
#include "system_counters.h"

#include <VoPipe.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace bench {
namespace {

// Has to equal the text that add_scale_figures sends, which goes without the terminating zero.
constexpr char report_request[] = "bench-report";

// One ledger for all servers of the process. `lock` guards the map and the counters, which
// callbacks of several servers may change at once; report_asked is atomic because the role's main
// loop polls it without the lock.
struct scale_ledger {
    std::mutex lock;
    std::map<std::uint32_t, scale::number_set> seen;  // by sender
    std::uint64_t delivered = 0;
    std::uint64_t bytes = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t corrupt = 0;
    // Set before any server starts, and the limit for valid message numbers.
    std::uint32_t per_sender = 0;
    std::atomic<bool> report_asked{false};
};

scale_ledger ledger;

std::int32_t VOPIPE_CALL record_delivery(std::uint32_t code, const void* data, std::uint32_t length, const char*, void*)
{
    if (code != PIPE_MSG_DATA)
        return 0;
    // Tested before check_message: the request is 12 bytes long, just a header's size, and would
    // otherwise be counted as corrupt.
    if (length == sizeof report_request - 1 && std::memcmp(data, report_request, length) == 0) {
        ledger.report_asked.store(true);
        return 0;
    }
    std::uint32_t sender = 0;
    std::uint32_t number = 0;
    // Checked before taking the lock, so that servers do not wait for each other while a whole
    // message is compared.
    const bool whole = scale::check_message(data, length, sender, number);
    std::lock_guard<std::mutex> locked(ledger.lock);
    // A number beyond the range would be dropped silently by number_set::add, so it is counted as
    // corrupt instead.
    if (!whole || number >= ledger.per_sender) {
        ++ledger.corrupt;
        return 0;
    }
    // Creates the sender's set on its first delivery and finds it again afterwards.
    auto& set = ledger.seen.try_emplace(sender, ledger.per_sender).first->second;
    if (set.has(number))
        ++ledger.duplicates;
    set.add(number);
    // Repeats count here too: a message that arrives twice adds 2 to delivered, 1 to duplicates
    // and one bit to the set.
    ++ledger.delivered;
    ledger.bytes += length;
    return 0;
}

std::string memory_words()
{
    const memory_counters now = memory_now();
    return "resident=" + std::to_string(now.resident) + " committed=" + std::to_string(now.committed);
}

// scale-host PREFIX SERVERS MESSAGES_PER_SENDER
int scale_host_role(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 3)
        return 2;
    const int servers = std::stoi(arguments[1]);
    ledger.per_sender = static_cast<std::uint32_t>(std::stoul(arguments[2]));
    std::atomic<int> failed{0};
    std::vector<std::thread> starters;
    // One thread per server, because each InitPipeServer waits about a second; 64 in a row would
    // take over a minute. `i` is captured by value since the loop goes on changing it.
    for (int i = 0; i < servers; ++i)
        starters.emplace_back([&, i] {
            const std::string name = arguments[0] + "-" + std::to_string(i);
            if (InitPipeServer(name.c_str(), record_delivery, nullptr) != PIPE_SUCCESS)
                failed.fetch_add(1);
        });
    // After the joins `failed` is final, and the locals that the threads refer to may go.
    for (auto& starter : starters)
        starter.join();
    if (failed.load() != 0)
        end_process_now(3);
    report_line("ready " + memory_words());
    while (!ledger.report_asked.load())
        sleep_ms(20);
    // The senders have all returned: what is still queued runs within moments.
    sleep_ms(1000);
    {
        // Held over all the lines, so that a late delivery cannot make the totals disagree with
        // the sets already written.
        std::lock_guard<std::mutex> locked(ledger.lock);
        for (const auto& [sender, set] : ledger.seen)
            report_line("sender id=" + std::to_string(sender) + " seen=" + set.text());
        report_line("delivered total=" + std::to_string(ledger.delivered) + " bytes=" + std::to_string(ledger.bytes) +
                    " duplicates=" + std::to_string(ledger.duplicates) + " corrupt=" + std::to_string(ledger.corrupt) +
                    " " + memory_words());
    }
    // Closing 64 servers one after another takes most of a second each.
    end_process_now(0);
}

// scale-sender ID PREFIX FIRST_SERVER SERVERS MESSAGES SIZE GO_FILE: waits
// for the go file, which holds the start time, then sends its messages
// one-shot, to its servers in turn.
int scale_sender_role(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 7)
        return 2;
    const auto id = static_cast<std::uint32_t>(std::stoul(arguments[0]));
    const std::string& prefix = arguments[1];
    const int first = std::stoi(arguments[2]);
    const int servers = std::stoi(arguments[3]);
    const auto messages = static_cast<std::uint32_t>(std::stoul(arguments[4]));
    const auto size = static_cast<std::uint32_t>(std::stoul(arguments[5]));
    // The parent writes the go file only after this line has come from every sender.
    report_line("armed");
    long long start = 0;
    // Ends the process after 120 s if the parent never writes the file.
    const std::int64_t give_up = now_ns() + 120'000'000'000LL;
    while (start == 0 && now_ns() < give_up) {
        // Opened anew each round, as the file may not exist yet. A failed read leaves `start` at
        // 0, which stands for "no time yet".
        std::ifstream go(arguments[6]);
        if (!(go >> start))
            sleep_ms(2);
    }
    if (start == 0)
        return 3;
    sleep_until_ns(start);
    scale::number_set sent(messages);
    std::map<std::int32_t, int> failures;
    for (std::uint32_t number = 0; number < messages; ++number) {
        // % binds before +, so with first = 4 and 4 servers the numbers 0 to 4 go to servers 4, 5,
        // 6, 7 and 4.
        const std::string name = prefix + "-" + std::to_string(first + static_cast<int>(number) % servers);
        const auto message = scale::make_message(id, number, size);
        // A failed send is not repeated: its number stays out of `sent` and its status is counted.
        const std::int32_t status = SendPipeMsg(name.c_str(), message.data(), size, 0);
        if (status == PIPE_SUCCESS)
            sent.add(number);
        else
            ++failures[status];
    }
    const std::int64_t end = now_ns();
    std::string statuses;
    // Written as status x count in ascending order, such as "2x1,231x3"; commas keep the list free
    // of the spaces that separate the line's fields.
    for (const auto& [status, count] : failures) {
        if (!statuses.empty())
            statuses.push_back(',');
        statuses.append(std::to_string(status)).append("x").append(std::to_string(count));
    }
    // The parent takes "none" as no failures.
    if (statuses.empty())
        statuses = "none";
    report_line("sent id=" + std::to_string(id) + " ok=" + sent.text() + " start=" + std::to_string(start) +
                " end=" + std::to_string(end) + " failures=" + statuses);
    return 0;
}

// These names are the ones add_scale_figures passes to child_process.
BENCH_ROLE("scale-host", scale_host_role);
BENCH_ROLE("scale-sender", scale_sender_role);

}  // namespace
}  // namespace bench
