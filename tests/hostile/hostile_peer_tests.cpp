// Servers started through the exports, each fed by a hostile client that
// writes raw pipe messages: well-formed and malformed chunks, empty messages,
// altered and exact signals, abrupt ends. Each server must deliver exactly
// what its rules allow, byte for byte and once, give one notice per
// connection, and still serve a well-formed client afterwards.
#include <VoPipe.h>

#include "api/test_server.h"
#include "hostile/delivery_match.h"
#include "hostile/hostile_client.h"
#include "hostile/run_options.h"
#include "support/delivery_log.h"
#include "support/unique_name.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using vo::test::delivery_log;
using vo::test::hostile_client_report;
using vo::test::hostile_run_options;
using vo::test::notice_error;
using vo::test::test_server;
using vo::test::unique_pipe_name;

constexpr int server_count = vo::test::hostile_server_count;
// One allowance for all servers together, counted from the end of the writing, and not 30 seconds
// for each.
constexpr auto delivery_deadline = std::chrono::seconds(30);
// Time for a delivery too many to show, once all those expected have come.
constexpr auto late_delivery_allowance = std::chrono::milliseconds(300);

// One server with its log and its client's report. Members are built in the order of their
// declaration and destroyed in reverse: `name` and `log` must stay above `server`, which is built
// from them and must be gone before the log is.
struct hostile_server {
    explicit hostile_server(int index) : index(index), name(unique_pipe_name("s" + std::to_string(index))) {}

    int index;
    std::string name;
    delivery_log log;
    test_server server{name, log};
    hostile_client_report report;
};

struct server_counts {
    std::size_t notices = 0;
    std::size_t notices_without_error = 0;
    std::size_t malformed_notices = 0;
    std::size_t other_codes = 0;
};

// Sorts the deliveries by code. Messages are left out here, as they are matched by their bytes
// later; a notice of the wrong size still counts as a notice, and as malformed besides.
server_counts count_notices(const std::vector<delivery_log::delivery>& deliveries)
{
    server_counts counts;
    for (const auto& delivery : deliveries) {
        if (delivery.code == PIPE_MSG_OFFLINE) {
            ++counts.notices;
            counts.notices_without_error += notice_error(delivery) == 0 ? 1 : 0;
            counts.malformed_notices += delivery.bytes.size() == sizeof(PIPE_OFFLINE_INFO) ? 0 : 1;
        } else if (delivery.code != PIPE_MSG_DATA) {
            ++counts.other_codes;
        }
    }
    return counts;
}

// Runs `work(0)` to `work(count - 1)` on threads of their own, and waits for them.
template <typename Work>
void in_parallel(int count, Work work)
{
    // Each thread gets its own copy of `work`, but what a lambda captured by reference is shared.
    // The callers need no lock because call i touches only element i of vectors that already have
    // their full size.
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back(work, i);
    for (auto& thread : threads)
        thread.join();
}

TEST(HostilePeer, EveryServerDeliversExactlyWhatItsRulesAllowAndServesOn)
{
    const auto& options = hostile_run_options();
    const std::string run = "seed " + std::to_string(options.seed) + ", " + std::to_string(options.connections) +
                            " connections (repeat with --seed=" + std::to_string(options.seed) +
                            " --connections=" + std::to_string(options.connections) + ")";
    std::printf("hostile run: %s over %d servers\n", run.c_str(), server_count);

    // Each server takes a while to start and to close: all at once.
    std::vector<std::unique_ptr<hostile_server>> servers(server_count);
    in_parallel(server_count, [&](int i) { servers[i] = std::make_unique<hostile_server>(i); });
    // Checked on the test's own thread after the join, since a failed ASSERT only leaves the
    // function it stands in. The clients must not run against a server that did not start.
    for (const auto& s : servers)
        ASSERT_EQ(s->server.status(), 0u) << s->name;

    const auto started = std::chrono::steady_clock::now();
    // Servers are fed side by side, but the connections of one server follow one another. The
    // well-formed client comes last, to show that the server still works after the hostile input.
    in_parallel(server_count, [&](int i) {
        auto& s = *servers[i];
        const int connections = vo::test::connections_of_server(i, options.connections);
        s.report = vo::test::run_hostile_client(s.name, options.seed, i, connections);
        vo::test::run_well_formed_client(s.name, s.report);
    });
    const auto written = std::chrono::steady_clock::now();

    const auto deadline = written + delivery_deadline;
    for (auto& s : servers) {
        // Time used up on one server is missing for the next. Once the deadline has passed the
        // difference is negative and is raised to 0, so the remaining servers are only looked at
        // as they stand.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // Each connection adds one notice to the messages: 40 messages over 10 hostile and 2
        // well-formed connections make 52 deliveries. A timeout is not reported here; it shows
        // later as lost messages or missing notices.
        s->log.wait_for(s->report.expected.size() + s->report.connections + s->report.well_formed_connections,
                        static_cast<int>(std::max<std::int64_t>(left, 0)));
    }
    std::this_thread::sleep_for(late_delivery_allowance);
    // Closing a server may make a connection of its own: notices are counted before.
    std::vector<server_counts> counts;
    // Pushed in server order, so that the entry of a server stands at its `index`.
    for (auto& s : servers)
        counts.push_back(count_notices(s->log.deliveries()));
    std::vector<std::uint32_t> closed(server_count);
    in_parallel(server_count, [&](int i) { closed[i] = servers[i]->server.close(); });
    for (int i = 0; i < server_count; ++i)
        EXPECT_EQ(closed[i], 0u) << servers[i]->name;
    // Covers the clients only, with their waits for the server to listen again, but not the wait
    // for deliveries.
    const double seconds = std::chrono::duration<double>(written - started).count();

    vo::test::delivery_match total;
    std::size_t connections = 0;
    std::size_t well_formed = 0;
    std::size_t writes = 0;
    std::size_t delivered = 0;
    std::size_t expected = 0;
    for (auto& s : servers) {
        const auto& report = s->report;
        SCOPED_TRACE(run + ", server " + std::to_string(s->index) + " (" + s->name + ")");
        std::vector<std::string> data;
        // Read again after the close, unlike the notices, so a message delivered while the server
        // was closing is judged too.
        for (auto& delivery : s->log.deliveries())
            if (delivery.code == PIPE_MSG_DATA)
                data.push_back(std::move(delivery.bytes));
        const auto match = vo::test::match_deliveries(
            report.expected, data, [&](const std::string& bytes) { return report.origin_of(bytes); });

        std::string details;
        for (const auto& line : report.problems)
            details += "\n  " + line;
        for (const auto& line : match.details)
            details += "\n  " + line;
        // EXPECT lets the loop go on, so that one run reports every server and the totals below
        // are complete.
        EXPECT_TRUE(report.problems.empty() && match.lost == 0 && match.duplicated == 0 && match.corrupted == 0)
            << report.problems.size() << " client problems, " << match.lost << " lost, " << match.duplicated
            << " duplicated, " << match.corrupted << " corrupted of " << report.expected.size() << " messages"
            << details;

        const auto& c = counts[static_cast<std::size_t>(s->index)];
        const std::size_t made = static_cast<std::size_t>(report.connections + report.well_formed_connections);
        EXPECT_EQ(c.notices, made) << "one notice per connection";
        // A connection that just breaks off gives a notice with an error, so it belongs in the
        // count above but not in this one. Both well-formed connections, when made, must end
        // cleanly.
        EXPECT_EQ(c.notices_without_error, static_cast<std::size_t>(report.ended_by_close_signal) +
                                               static_cast<std::size_t>(report.well_formed_connections))
            << "a notice without error for each connection ended by the close signal";
        EXPECT_EQ(c.malformed_notices, 0u);
        EXPECT_EQ(c.other_codes, 0u) << "only messages and notices reach the callback";

        connections += static_cast<std::size_t>(report.connections);
        well_formed += static_cast<std::size_t>(report.well_formed_connections);
        writes += report.writes;
        expected += report.expected.size();
        delivered += data.size();
        total.matched += match.matched;
        total.lost += match.lost;
        total.duplicated += match.duplicated;
        total.corrupted += match.corrupted;
    }
    // Printed after a failed match too: expected less matched gives lost, and delivered less
    // matched gives duplicated plus corrupted.
    std::printf("hostile run: %zu hostile and %zu well-formed connections, %zu pipe messages written, %zu messages "
                "to deliver, %zu delivered (%zu matched), %zu lost, %zu duplicated, %zu corrupted; %.1f s of writing\n",
                connections, well_formed, writes, expected, delivered, total.matched, total.lost, total.duplicated,
                total.corrupted, seconds);
}

}  // namespace
