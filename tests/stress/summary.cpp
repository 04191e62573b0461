/*
 * Turns the tally and the ledger's snapshot into a verdict and a printed table. problems_of
 * returns one text for each rule that is broken, and an empty list means a healthy run.
 * print_figures only prints and judges nothing, so it can be called whatever the verdict. Both
 * take the close signal's count from close_notices, which keeps the table and the verdict in
 * agreement.
 */
#include "stress/summary.h"

#include <cstdio>

namespace vo::stress {
namespace {

std::uint64_t close_notices(const ledger_snapshot& seen)
{
    // Error 0 is the key for connections ended by the close signal. The snapshot is const, so a
    // lookup that could insert is not possible, and a missing key counts as zero.
    const auto found = seen.notices_by_error.find(0);
    return found == seen.notices_by_error.end() ? 0 : found->second;
}

// The cast matches %llu on targets where std::uint64_t is unsigned long.
unsigned long long wide(std::uint64_t count) { return static_cast<unsigned long long>(count); }

void print_count(const char* what, std::uint64_t count) { std::printf("  %-34s %llu\n", what, wide(count)); }

// The indent is two wider and the label two narrower than in print_count, so the numbers of both
// line up.
void print_detail(const std::string& what, std::uint64_t count)
{
    std::printf("    %-32s %llu\n", what.c_str(), wide(count));
}

}  // namespace

std::vector<std::string> problems_of(const tally& counts, const ledger_snapshot& seen, double max_failed_percent)
{
    std::vector<std::string> problems;
    const auto must_be_zero = [&](const char* what, std::uint64_t count) {
        if (count != 0)
            problems.push_back(std::to_string(count) + " " + what);
    };
    must_be_zero("lost", counts.lost);
    must_be_zero("duplicated", counts.duplicated);
    must_be_zero("corrupted", counts.corrupted);
    must_be_zero("unexpected", counts.unexpected);
    must_be_zero("incomplete sender reports", counts.incomplete_reports);
    must_be_zero("malformed notices", seen.malformed_notices);
    must_be_zero("callbacks with a wrong name or code", seen.wrong_calls);
    // Compared for equality: too many notices are as much a problem as too few.
    if (close_notices(seen) != counts.closed_connections)
        problems.push_back(std::to_string(close_notices(seen)) +
                           " notices of connections ended by the close signal, for " +
                           std::to_string(counts.closed_connections) + " such connections");
    // The subtraction is unsigned and relies on sent_ok never exceeding attempted.
    const std::uint64_t failed = counts.attempted - counts.sent_ok;
    // A run that attempted nothing fails, though its share of failures would pass the comparison.
    // The limit itself is allowed: of 240 sends at 2%, 4 failures give 400 against 480 and pass,
    // while 5 give 500 and do not.
    if (counts.attempted == 0 || failed * 100.0 > max_failed_percent * counts.attempted)
        problems.push_back(std::to_string(failed) + " of " + std::to_string(counts.attempted) +
                           " sends failed, more than " + std::to_string(max_failed_percent) + "%");
    return problems;
}

void print_figures(const tally& counts, const ledger_snapshot& seen)
{
    print_count("messages attempted", counts.attempted);
    print_count("sent ok (status 0)", counts.sent_ok);
    print_count("delivered once and whole", counts.delivered);
    print_count("lost", counts.lost);
    print_count("duplicated", counts.duplicated);
    print_count("corrupted", counts.corrupted);
    print_count("unexpected", counts.unexpected);
    print_count("delivered although the send failed", counts.delivered_after_failure);
    print_count("failed sends", counts.attempted - counts.sent_ok);
    for (const auto& [mode_and_status, count] : counts.failed_sends)
        print_detail("status " + mode_and_status, count);
    std::printf("  %-34s %.1f MiB, largest %llu B\n", "bytes sent ok", counts.bytes_sent_ok / 1048576.0,
                wide(counts.largest));
    std::printf("  sizes attempted:\n");
    // The key is a pair whose second half is the label; the first half is not printed.
    for (const auto& [band, count] : counts.sizes)
        print_detail(band.second, count);
    std::printf("  %-34s %llu (%llu attempts, %llu failed)\n", "kept handles opened", wide(counts.opens),
                wide(counts.open_attempts), wide(counts.failed_opens));
    std::printf("  %-34s %llu (%llu failed)\n", "kept handles closed", wide(counts.closes),
                wide(counts.failed_closes));
    std::printf("  %-34s %llu of %llu\n", "connections ended by close signal", wide(close_notices(seen)),
                wide(counts.closed_connections));
    // Error 0 is left out because the line above has already shown it.
    for (const auto& [error, count] : seen.notices_by_error)
        if (error != 0)
            print_detail("ended with error " + std::to_string(error), count);
    print_count("malformed notices", seen.malformed_notices);
    print_count("callbacks with a wrong name or code", seen.wrong_calls);
}

}  // namespace vo::stress
