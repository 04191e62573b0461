// Joins what the senders report with what the servers were given, and
// counts: every send that returned 0 must have been delivered once, whole,
// to its server; every other send is counted with its status.
#pragma once

#include "stress/delivery_ledger.h"
#include "stress/sender_report.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vo::stress {

struct sender_outcome {
    std::uint32_t sender = 0;
    std::uint32_t planned = 0;  // messages it was asked to send
    sender_report report;
};

using size_band = std::pair<std::uint32_t, std::string>;  // rank, name

struct tally {
    std::uint64_t attempted = 0;
    std::uint64_t sent_ok = 0;
    std::uint64_t bytes_sent_ok = 0;
    std::uint64_t delivered = 0;  // sends that returned 0, delivered once and whole
    std::uint64_t lost = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t corrupted = 0;
    std::uint64_t unexpected = 0;               // matches no send of the run
    std::uint64_t delivered_after_failure = 0;  // matches a send that returned non-zero
    std::uint64_t incomplete_reports = 0;       // a sequence missing or repeated
    std::map<std::string, std::uint64_t> failed_sends;  // "<mode> <status>"
    std::map<size_band, std::uint64_t> sizes;           // attempted, by band
    std::uint64_t largest = 0;
    std::uint64_t opens = 0;
    std::uint64_t open_attempts = 0;
    std::uint64_t failed_opens = 0;
    std::uint64_t closes = 0;
    std::uint64_t failed_closes = 0;
    // Connections that the sender ended with the close signal: one-shot
    // sends and kept handles closed with status 0.
    std::uint64_t closed_connections = 0;
};

tally account(std::uint64_t seed, const std::vector<sender_outcome>& senders, const ledger_snapshot& seen);

}  // namespace vo::stress
