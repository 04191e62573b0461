// A hostile client of one server: it writes the planned connections through
// the platform layer's client end, one after another, and keeps what the
// server's rules say must be delivered. Then a well-formed client, through
// the library's exports, checks that the server still serves.
#pragma once

#include "hostile/delivery_match.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vo::test {

struct hostile_client_report {
    int connections = 0;             // hostile connections made
    int well_formed_connections = 0; // those of the well-formed client that were opened
    int ended_by_close_signal = 0;   // connections that the server ends on the close signal
    std::size_t writes = 0;          // pipe messages written (a write that failed is not counted)
    std::vector<expected_message> expected;
    std::vector<std::string> problems;  // what went wrong on the client's side

    // Where the bytes of an unexpected delivery come from: the unit that its
    // tag names, or the unit of a write with the same bytes.
    std::string origin_of(const std::string& bytes) const;

    int server = 0;
    std::vector<std::vector<std::string>> unit_labels;  // of each connection, from 1
    std::unordered_map<std::size_t, std::pair<int, std::size_t>> units_by_write;  // write's hash -> connection, unit
};

hostile_client_report run_hostile_client(const std::string& name, std::uint64_t seed, int server, int connections);

// One one-shot message, then a kept handle with two messages, the second
// long enough to go in chunks.
void run_well_formed_client(const std::string& name, hostile_client_report& report);

}  // namespace vo::test
