// Compares what a server delivered with what it had to deliver. Deliveries
// run on pool threads in no set order, so both sides are multisets.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vo::test {

struct expected_message {
    std::string bytes;
    std::string origin;  // where it was written, for the report of a loss
};

struct delivery_match {
    std::size_t matched = 0;
    std::size_t lost = 0;        // expected, never delivered
    std::size_t duplicated = 0;  // an expected message delivered once more
    std::size_t corrupted = 0;   // bytes that no expected message has
    std::vector<std::string> details;  // the first mismatches of each kind, described
};

// `origin_of` tells where the bytes of an unexpected delivery come from.
delivery_match match_deliveries(const std::vector<expected_message>& expected,
                                const std::vector<std::string>& delivered,
                                const std::function<std::string(const std::string&)>& origin_of);

// The length and the first bytes of a message, printable.
std::string sketch(const std::string& bytes);

}  // namespace vo::test
