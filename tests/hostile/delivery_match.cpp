/*
 * Pairs each delivered message with an expected one of the same bytes and counts what is left over
 * on either side. Expected messages are indexed by hash; each delivery claims the first unclaimed
 * equal one, and those unclaimed at the end are lost. The order of the deliveries does not change
 * the counts. The texts for lost and corrupted messages go through sketch(), so that binary bytes
 * stay printable.
 */
#include "hostile/delivery_match.h"

#include <cstdio>
#include <string_view>
#include <unordered_map>

namespace vo::test {

namespace {

constexpr std::size_t details_per_kind = 8;

}  // namespace

std::string sketch(const std::string& bytes)
{
    std::string text = std::to_string(bytes.size()) + " bytes \"";
    for (std::size_t i = 0; i < bytes.size() && i < 32; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\' && byte != '"') {
            text += static_cast<char>(byte);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            text += escaped;
        }
    }
    return text + (bytes.size() > 32 ? "\"..." : "\"");
}

delivery_match match_deliveries(const std::vector<expected_message>& expected,
                                const std::vector<std::string>& delivered,
                                const std::function<std::string(const std::string&)>& origin_of)
{
    const std::hash<std::string_view> hash;
    std::unordered_map<std::size_t, std::vector<std::size_t>> by_hash;
    for (std::size_t i = 0; i < expected.size(); ++i)
        by_hash[hash(expected[i].bytes)].push_back(i);
    std::vector<bool> taken(expected.size(), false);

    delivery_match match;
    for (const auto& bytes : delivered) {
        std::size_t same = expected.size();
        bool matched = false;
        // Equal hashes only give candidates, so the bytes are compared too. With A expected at 0
        // and 1 and delivered three times, the first two deliveries claim 0 and 1; the third finds
        // both taken, leaves `same` at 1 and counts as duplicated.
        for (const std::size_t i : by_hash[hash(bytes)]) {
            if (expected[i].bytes != bytes)
                continue;
            same = i;
            if (!taken[i]) {
                taken[i] = matched = true;
                break;
            }
        }
        if (matched) {
            ++match.matched;
        } else if (same < expected.size()) {
            // The count rises before the limit is tested, so it stays exact while the details stop
            // at eight.
            if (++match.duplicated <= details_per_kind)
                match.details.push_back("delivered again: " + expected[same].origin);
        } else if (++match.corrupted <= details_per_kind) {
            match.details.push_back("delivered, never expected: " + sketch(bytes) + ", " + origin_of(bytes));
        }
    }
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (!taken[i] && ++match.lost <= details_per_kind)
            match.details.push_back("lost: " + expected[i].origin + ", " + sketch(expected[i].bytes));
    return match;
}

}  // namespace vo::test
