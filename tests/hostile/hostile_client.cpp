/*
 * Plays the planned connections against one server and records what the server then owes. For each
 * plan, model_connection() works out the deliveries, the client opens the pipe, writes the planned
 * bytes and closes it, and the expectations go into the report with labels for its messages. The
 * units and write hashes kept on the way let origin_of() explain a delivery that nobody expected.
 * The well-formed client runs afterwards on the same report, because it adds to the same
 * expectations and takes the server number from it.
 */
#include "hostile/hostile_client.h"

#include "api/test_server.h"
#include "common/os_error.h"
#include "hostile/hostile_plans.h"
#include "hostile/plan_outcome.h"
#include "support/pipe_end.h"
#include "support/test_bytes.h"

#include <VoPipe.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

namespace vo::test {

namespace {

// The server listens again about 100 ms after a connection ends.
constexpr auto open_retry_pause = std::chrono::milliseconds(20);
constexpr auto open_deadline = std::chrono::seconds(20);

std::size_t hash_of(const std::string& bytes) { return std::hash<std::string_view>{}(bytes); }

// Calls `open` until it gives 0, or an error other than those of a server
// between connections, or the deadline has passed; gives its last result.
template <typename Open>
std::uint32_t open_when_listening(Open open)
{
    const auto until = std::chrono::steady_clock::now() + open_deadline;
    for (;;) {
        // The clock is read only after an attempt, so `open` runs at least once and a timeout
        // still gives a real error code.
        const std::uint32_t error = open();
        if ((error != os_error::pipe_busy && error != os_error::file_not_found) ||
            std::chrono::steady_clock::now() > until)
            return error;
        std::this_thread::sleep_for(open_retry_pause);
    }
}

std::string label(int connection, std::size_t unit, const std::string& description)
{
    return "connection " + std::to_string(connection) + ", unit " + std::to_string(unit) + " (" + description + ")";
}

// The connection and unit of a tag "#s<server>c<connection>u<unit>#" at `at`.
bool read_tag(const std::string& bytes, std::size_t at, int server, int& connection, std::size_t& unit)
{
    int tagged_server = -1;
    unsigned long long tagged_unit = 0;
    char close = 0;
    if (at >= bytes.size())
        return false;
    // 32 bytes are enough for a tag such as "#s2c150u7#". The scan can overwrite `connection` even
    // when the result is false, so callers may use it only after true.
    const std::string head = bytes.substr(at, 32);
    if (std::sscanf(head.c_str(), "#s%dc%du%llu%c", &tagged_server, &connection, &tagged_unit, &close) != 4 ||
        close != '#' || tagged_server != server)
        return false;
    unit = static_cast<std::size_t>(tagged_unit);
    return true;
}

}  // namespace

std::string hostile_client_report::origin_of(const std::string& bytes) const
{
    int connection = 0;
    std::size_t unit = 0;
    // Random bytes can look like a tag, so its numbers count only when they name a recorded unit:
    // connections from 1, units from 0.
    const auto known = [&] {
        return connection >= 1 && connection <= static_cast<int>(unit_labels.size()) &&
               unit < unit_labels[connection - 1].size();
    };
    // A raw message carries its tag at the start; a chunk that was delivered with its header
    // carries it right behind the header.
    for (const std::size_t at : {std::size_t{0}, std::size_t{PIPE_FRAME_HEADER_SIZE}})
        if (read_tag(bytes, at, server, connection, unit) && known())
            return "its tag names " + label(connection, unit, unit_labels[connection - 1][unit]);
    if (const auto write = units_by_write.find(hash_of(bytes)); write != units_by_write.end()) {
        connection = write->second.first;
        unit = write->second.second;
        return "the bytes of a write of " + label(connection, unit, unit_labels[connection - 1][unit]);
    }
    return "of no known origin";
}

hostile_client_report run_hostile_client(const std::string& name, std::uint64_t seed, int server, int connections)
{
    hostile_client_report report;
    report.server = server;
    hostile_plans plans(seed, server);
    for (int connection = 1; connection <= connections; ++connection) {
        const connection_plan plan = plans.next();
        const connection_outcome outcome = model_connection(plan);

        pipe_end end;
        const std::uint32_t error = open_when_listening([&] {
            end = open_client(name);
            return end.valid() ? 0 : platform::last_error();
        });
        if (error != 0) {
            report.problems.push_back("connection " + std::to_string(connection) +
                                      ": the server took no connection (last error " + std::to_string(error) + ")");
            // The report keeps what the earlier connections are owed, so they can still be
            // matched.
            return report;
        }
        for (std::size_t i = 0; i < plan.writes.size(); ++i) {
            const auto& write = plan.writes[i];
            // Recorded before the write, so that the bytes of a failed write are known too.
            // emplace keeps the first entry: an empty message written on connections 1 and 4 is
            // put down to connection 1.
            report.units_by_write.emplace(hash_of(write.bytes), std::make_pair(connection, write.unit));
            if (write_raw(end, write.bytes)) {
                ++report.writes;
                continue;
            }
            // The server reads everything up to the close signal.
            if (i <= outcome.close_write)
                report.problems.push_back(
                    "connection " + std::to_string(connection) + ": write " + std::to_string(i + 1) + " of " +
                    std::to_string(plan.writes.size()) + ", " +
                    label(connection, write.unit, plan.units[write.unit].description) + ", failed with error " +
                    std::to_string(platform::last_error()) + " before the close signal was read");
            break;
        }
        // Ends the connection before the next one is tried, also after a failed write or a plan
        // without a close signal.
        end.reset();

        ++report.connections;
        report.ended_by_close_signal += outcome.ended_by_close_signal ? 1 : 0;
        std::vector<std::string> labels;
        for (const auto& unit : plan.units)
            labels.push_back(unit.description);
        // The expectations come from the model and not from the writes that succeeded, so a write
        // that failed too early can show up as a loss as well.
        for (const auto& delivery : outcome.deliveries)
            report.expected.push_back({delivery.bytes, label(connection, delivery.unit, labels[delivery.unit])});
        // Moved only now, as the loop above still reads the labels. One entry per connection puts
        // connection n at index n - 1, where origin_of() looks for it.
        report.unit_labels.push_back(std::move(labels));
    }
    return report;
}

void run_well_formed_client(const std::string& name, hostile_client_report& report)
{
    // A space follows the server number where a hostile tag has its "c", so read_tag() does not
    // take these messages for hostile units.
    const std::string tag = "#s" + std::to_string(report.server) + " well-formed ";
    const std::string one_shot = tag + "one-shot#" + pattern(200);
    const std::string kept_short = tag + "kept, short#";
    // 11 is the length of "kept, long#", so the message comes to PIPE_BUFFER_SIZE + 1 bytes, one
    // more than the buffer size.
    const std::string kept_long = tag + "kept, long#" + pattern(PIPE_BUFFER_SIZE + 1 - (tag.size() + 11));
    const auto failed = [&](const std::string& call, std::uint32_t status) {
        report.problems.push_back("well-formed client: " + call + " returned " + std::to_string(status));
    };

    if (const auto status = send_one_shot(name, one_shot); status == 0) {
        ++report.well_formed_connections;
        report.expected.push_back({one_shot, "the well-formed one-shot message"});
    } else {
        failed("SendPipeMsg one-shot", status);
    }

    // The one-shot connection has just ended: the server listens again soon.
    if (const auto status = open_when_listening([&] { return OpenPipe(name.c_str()); }); status != 0) {
        failed("OpenPipe", status);
        return;
    }
    // Counted as soon as it is open, whatever the sends return, because the test expects a notice
    // for each connection made.
    ++report.well_formed_connections;
    for (const auto* message : {&kept_short, &kept_long}) {
        const auto status = SendPipeMsg(name.c_str(), message->data(), static_cast<std::uint32_t>(message->size()), 1);
        if (status == 0)
            report.expected.push_back({*message, "the well-formed kept-handle message of " +
                                                     std::to_string(message->size()) + " bytes"});
        else
            failed("SendPipeMsg through the kept handle", status);
    }
    // Reached after a failed send too, so that an opened handle does not keep the connection.
    if (const auto status = ClosePipeHandle(name.c_str()); status != 0)
        failed("ClosePipeHandle", status);
}

}  // namespace vo::test
