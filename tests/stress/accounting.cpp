/*
 * Files sends and arrivals under a shared key of server, length and first bytes, then settles each
 * key by comparing counts. account first runs count_sends for each sender, which fills the sent
 * side and the plain totals, and then adds the arrivals from the ledger. Individual messages are
 * not paired up, so sends with equal keys are judged as a group.
 */
#include "stress/accounting.h"

#include "stress/send_plan.h"
#include "stress/stress_message.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace vo::stress {
namespace {

using message_key_t = std::tuple<std::uint32_t, std::uint32_t, std::string>;  // server, length, first bytes

// Sends fill the first two counts and arrivals the last two, so an entry with both send counts at
// 0 was created by an arrival.
struct key_counts {
    std::uint64_t sent_ok = 0;
    std::uint64_t failed = 0;
    std::uint64_t intact = 0;
    std::uint64_t damaged = 0;
};

// Ranked so that the bands print from the smallest up.
size_band band_of(std::uint32_t size)
{
    if (size < header_size)
        return {1, "under 24 B"};
    if (size <= 1024)
        return {2, "24 B .. 1 KiB"};
    if (size <= 64 * 1024)
        return {3, "1 KiB .. 64 KiB"};
    if (size <= largest_raw)
        return {4, "64 KiB .. 2 MiB, raw"};
    // Rounds up: one byte more than a full chunk_payload makes 2 chunks. The count also raises the
    // rank, since by name alone "10 chunks" would sort before "2 chunks".
    const std::uint32_t chunks = (size + chunk_payload - 1) / chunk_payload;
    return {4 + chunks, std::to_string(chunks) + " chunks"};
}

void count_sends(std::uint64_t seed, const sender_outcome& sender, tally& counts,
                 std::map<message_key_t, key_counts>& by_key)
{
    std::set<std::uint32_t> sequences;
    for (const auto& send : sender.report.sends) {
        sequences.insert(send.sequence);
        ++counts.attempted;
        ++counts.sizes[band_of(send.size)];
        counts.largest = std::max<std::uint64_t>(counts.largest, send.size);
        auto& key = by_key[{send.server, send.size,
                            message_key(seed, {sender.sender, send.sequence, send.server, send.size})}];
        if (send.status == 0) {
            ++counts.sent_ok;
            counts.bytes_sent_ok += send.size;
            ++key.sent_ok;
            counts.closed_connections += send.mode == send_mode::one_shot;
        } else {
            ++key.failed;
            ++counts.failed_sends[std::string(mode_name(send.mode)) + " " + std::to_string(send.status)];
        }
    }
    // Both counts and the highest number are needed. With 3 planned, 0, 1, 1 fails on distinct
    // numbers and 0, 1, 3 on the highest. The empty check keeps rbegin() off an empty set when
    // nothing was planned.
    const bool complete = sender.report.sends.size() == sender.planned && sequences.size() == sender.planned &&
                          (sequences.empty() || *sequences.rbegin() == sender.planned - 1);
    counts.incomplete_reports += !complete;
    for (const auto& open : sender.report.opens) {
        ++counts.opens;
        counts.open_attempts += open.attempts;
        counts.failed_opens += open.status != 0;
    }
    for (const auto& close : sender.report.closes) {
        ++counts.closes;
        counts.failed_closes += close.status != 0;
        counts.closed_connections += close.status == 0;
    }
}

}  // namespace

tally account(std::uint64_t seed, const std::vector<sender_outcome>& senders, const ledger_snapshot& seen)
{
    tally counts;
    std::map<message_key_t, key_counts> by_key;
    for (const auto& sender : senders)
        count_sends(seed, sender, counts, by_key);
    for (const auto& message : seen.messages) {
        auto& key = by_key[{message.server, message.length, message.key}];
        ++(message.intact ? key.intact : key.damaged);
    }
    for (const auto& [key, count] : by_key) {
        const std::uint64_t arrived = count.intact + count.damaged;
        // Damage within the first bytes changes the key, so such a message counts here, and its
        // send may count as lost.
        if (count.sent_ok == 0 && count.failed == 0) {
            counts.unexpected += arrived;
            continue;
        }
        // A damaged arrival is corrupted, not lost: 3 good sends with 1 intact and 1 damaged
        // arrival give 1 delivered, 1 corrupted and 1 lost.
        counts.corrupted += count.damaged;
        counts.delivered += std::min(count.intact, count.sent_ok);
        counts.lost += count.sent_ok - std::min(count.sent_ok, arrived);
        // More arrivals than sends that returned 0: those of sends that
        // failed first, every other one a duplicate.
        const std::uint64_t extra = arrived - std::min(arrived, count.sent_ok);
        // With 2 good sends, 1 failed send and 4 arrivals, extra is 2: one is put down to the
        // failed send and one is a duplicate.
        const std::uint64_t of_failed = std::min(extra, count.failed);
        counts.delivered_after_failure += of_failed;
        counts.duplicated += extra - of_failed;
    }
    return counts;
}

}  // namespace vo::stress
