// The model that the hostile-peer test trusts: first the server's rules case
// by case, then the plans of the configured run, whose every unit must come
// out as its writer meant and which together must reach every rule.
#include "hostile/hostile_plans.h"
#include "hostile/plan_outcome.h"
#include "hostile/run_options.h"
#include "hostile/wire_model.h"
#include "support/test_bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using vo::test::chunk;
using vo::test::close_signal_bytes;
using vo::test::exit_signal_bytes;
using vo::test::wire_model;
using effect = wire_model::effect;

constexpr std::uint32_t magic = vo::PIPE_FRAME_MAGIC;

struct rule_case {
    const char* name;
    std::vector<std::optional<std::string>> reads;  // nullopt: the connection ends
    std::vector<std::string> delivered;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name where it
// would otherwise dump the struct.
void PrintTo(const rule_case& rule, std::ostream* out) { *out << rule.name; }

class WireModelRules : public testing::TestWithParam<rule_case> {};

// Feeds the reads of one case to a single model, so that state carries over from read to read, and
// compares only what is delivered, in order. A rejected chunk therefore shows up as a message
// missing from the list.
TEST_P(WireModelRules, DeliverExactlyTheseMessages)
{
    wire_model model;
    std::vector<std::string> delivered;
    for (const auto& read : GetParam().reads) {
        if (!read) {
            model.end_connection();
            continue;
        }
        std::string message;
        const auto result = model.read(*read, message);
        if (result == effect::delivered_whole || result == effect::delivered_assembled)
            delivered.push_back(message);
    }
    EXPECT_EQ(delivered, GetParam().delivered);
}

// Five 32-bit fields and no payload make exactly 20 bytes. A chunk must be longer than its header,
// so this is delivered as an ordinary message despite the magic.
const std::string header_only = chunk({magic, 5, 0, 0, 0}, "");

// The rejection cases each break one condition of accepts. In GapIsRejected 2 bytes have arrived,
// so offset 3 doesn't continue them; in OverlapIsRejected 3 have arrived and offset 2 lies behind
// them. WrongLengthFieldGivesUpTheMessage announces 4 bytes but carries 3, and because that drops
// the "ab" before it, the correct chunk that follows finds nothing to continue. Totals have to
// equal the assembled size or nothing is delivered: 39 and 52 are the signals' lengths, and 25 is
// a 20-byte header plus "abcde". The names become test names, so they must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, WireModelRules,
    testing::Values(
        rule_case{"WholeMessages", {"a", "", "bc"}, {"a", "bc"}},
        rule_case{"CloseSignalEndsTheReading", {"a", close_signal_bytes, "b", std::nullopt, "c"}, {"a", "c"}},
        rule_case{"ExitSignalIsDroppedAlone", {exit_signal_bytes, "a"}, {"a"}},
        rule_case{"AlteredSignalsAreMessages",
                  {close_signal_bytes.substr(0, 38), exit_signal_bytes + "x"},
                  {close_signal_bytes.substr(0, 38), exit_signal_bytes + "x"}},
        rule_case{"ChunksMakeOneMessage",
                  {chunk(5, 0, "ab"), "x", chunk(5, 2, "cde")},
                  {"x", "abcde"}},
        rule_case{"ReservedFieldIsIgnored", {chunk({magic, 2, 0, 2, 0xDEADBEEF}, "ab")}, {"ab"}},
        rule_case{"TwentyBytesWithTheMagicAreAMessage", {header_only}, {header_only}},
        rule_case{"BadMagicIsAMessage",
                  {chunk({magic ^ 1, 2, 0, 2, 0}, "ab")},
                  {chunk({magic ^ 1, 2, 0, 2, 0}, "ab")}},
        rule_case{"WrongLengthFieldGivesUpTheMessage",
                  {chunk(5, 0, "ab"), chunk({magic, 5, 2, 4, 0}, "cde"), chunk(5, 2, "cde")},
                  {}},
        rule_case{"GapIsRejected", {chunk(5, 0, "ab"), chunk(5, 3, "de")}, {}},
        rule_case{"OverlapIsRejected", {chunk(5, 0, "abc"), chunk(5, 2, "cde")}, {}},
        rule_case{"OtherTotalIsRejected", {chunk(5, 0, "ab"), chunk(6, 2, "cdef")}, {}},
        rule_case{"EndPastTheTotalIsRejected", {chunk(2, 0, "abc")}, {}},
        rule_case{"WrappingOffsetIsRejected", {chunk(5, 0, "ab"), chunk(5, 0xFFFFFFFE, "cde")}, {}},
        rule_case{"TotalZeroIsRejected", {chunk(0, 0, "a")}, {}},
        rule_case{"ContinuationWithoutStartIsRejected", {chunk(5, 2, "cde")}, {}},
        rule_case{"NewStartGivesUpTheMessage",
                  {chunk(5, 0, "ab"), chunk(5, 0, "vw"), chunk(5, 2, "xyz")},
                  {"vwxyz"}},
        rule_case{"CompletedMessageTakesNoMoreChunks",
                  {chunk(5, 0, "ab"), chunk(5, 2, "cde"), chunk(5, 2, "cde")},
                  {"abcde"}},
        rule_case{"ConnectionEndGivesUpTheMessage",
                  {chunk(5, 0, "ab"), std::nullopt, chunk(5, 2, "cde")},
                  {}},
        rule_case{"AssembledSignalsAreMessages",
                  {chunk(39, 0, close_signal_bytes.substr(0, 9)), chunk(39, 9, close_signal_bytes.substr(9)),
                   chunk(52, 0, exit_signal_bytes), "after"},
                  {close_signal_bytes, exit_signal_bytes, "after"}},
        rule_case{"AssembledMagicIsAMessage",
                  {chunk(25, 0, chunk(5, 0, "abcde"))},
                  {chunk(5, 0, "abcde")}}),
    [](const testing::TestParamInfo<rule_case>& info) { return std::string(info.param.name); });

// Sums over all modelled connections: effects counts writes, while the other two fields count
// connections.
struct plan_coverage {
    std::array<std::size_t, wire_model::effect_count> effects{};
    std::size_t given_up_at_end = 0;
    std::size_t abrupt_ends = 0;
};

// Models every plan of `connections` with `seed`, split as the hostile-peer
// test splits them, and checks that every unit delivers what its writer meant.
plan_coverage model_plans(std::uint64_t seed, int connections)
{
    plan_coverage coverage;
    for (int server = 0; server < vo::test::hostile_server_count; ++server) {
        // One object serves all connections of a server and next() is called in order, because the
        // random sequence and an interrupted chunk run carry over from one connection to the next.
        vo::test::hostile_plans plans(seed, server);
        // The remainder goes to the lowest-numbered servers: 1000 connections give each of 8
        // servers 125, while 1003 would give servers 0 to 2 one more.
        const int share = vo::test::connections_of_server(server, connections);
        for (int connection = 1; connection <= share; ++connection) {
            const auto plan = plans.next();
            const auto outcome = vo::test::model_connection(plan);
            // Sized by units, not by deliveries, so that a unit that delivers nothing still has an
            // entry to compare.
            std::vector<std::vector<std::string>> delivered(plan.units.size());
            for (const auto& delivery : outcome.deliveries)
                delivered[delivery.unit].push_back(delivery.bytes);
            for (std::size_t unit = 0; unit < plan.units.size(); ++unit) {
                const auto& intended = plan.units[unit].intended;
                // A unit without an intended message must deliver nothing, so it is compared with
                // an empty list. For the others the list holds one message, and a second delivery
                // fails the check just as a missing one does.
                const auto meant = intended ? std::vector{*intended} : std::vector<std::string>{};
                // Compared inside EXPECT_TRUE so that a failure prints the counts below and not
                // the raw message bytes. The loop goes on after a failure, so one run reports
                // every unit that differs.
                EXPECT_TRUE(delivered[unit] == meant)
                    << "seed " << seed << ", server " << server << ", connection " << connection << ", unit " << unit
                    << " (" << plan.units[unit].description << "): the model delivers " << delivered[unit].size()
                    << " messages, " << meant.size() << " meant";
            }
            for (std::size_t e = 0; e < coverage.effects.size(); ++e)
                coverage.effects[e] += outcome.effects[e];
            coverage.given_up_at_end += outcome.gave_up_at_end ? 1 : 0;
            coverage.abrupt_ends += outcome.ended_by_close_signal ? 0 : 1;
        }
    }
    return coverage;
}

// The returned coverage isn't needed here, as the expectations inside model_plans do the checking.
TEST(HostilePlans, OfTheRunComeOutAsMeant)
{
    const auto& options = vo::test::hostile_run_options();
    model_plans(options.seed, options.connections);
}

// A thousand connections of the run's seed reach each of the server's rules.
TEST(HostilePlans, ReachEveryRule)
{
    // The count is fixed, so a small --connections value can't leave a rule unreached; the seed
    // still follows the command line.
    const auto coverage = model_plans(vo::test::hostile_run_options().seed, 1000);
    for (std::size_t e = 0; e < coverage.effects.size(); ++e) {
        // The cast relies on the enumerators running from 0 to effect_count - 1. A new effect
        // needs a larger effect_count and its own case in effect_name.
        const auto name = vo::test::effect_name(static_cast<effect>(e));
        std::printf("%s: %zu writes\n", name, coverage.effects[e]);
        EXPECT_GT(coverage.effects[e], 0u) << name;
    }
    std::printf("messages given up at a connection end: %zu; connections closed without the close signal: %zu\n",
                coverage.given_up_at_end, coverage.abrupt_ends);
    // These two outcomes belong to the end of a connection and not to a single write, so the loop
    // over effects doesn't cover them.
    EXPECT_GT(coverage.given_up_at_end, 0u);
    EXPECT_GT(coverage.abrupt_ends, 0u);
}

}  // namespace
