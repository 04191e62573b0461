#include "stress/stalled_run.h"

#include "support/delivery_log.h"
#include "support/stalled_peer.h"
#include "support/unique_name.h"

#include <VoPipe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vo::stress {
namespace {

using clock_type = std::chrono::steady_clock;

std::vector<test::stall> stalls_of_this_system()
{
    std::vector<test::stall> stalls;
    for (const auto how : test::every_stall)
        if (test::possible_on_this_system(how))
            stalls.push_back(how);
    return stalls;
}

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// One server with its stalled client.
struct stalled_server {
    std::string name;
    test::stall how;
    test::delivery_log log;
    std::unique_ptr<test::stalled_peer> peer;
    std::atomic<bool> closed{false};
    double close_s = 0;
};

// Starts a server under `name` again and sends it one message: the name is
// served as before the stalled client came.
bool serves_again(const std::string& name)
{
    test::delivery_log log;
    if (InitPipeServer(name.c_str(), test::delivery_log::callback, &log) != PIPE_SUCCESS)
        return false;
    const bool sent = SendPipeMsg(name.c_str(), "again", 5, 0) == PIPE_SUCCESS;
    const bool delivered = sent && !log.wait_for_code(PIPE_MSG_DATA, 1, 30000).empty();
    return ClosePipeServer(name.c_str()) == PIPE_SUCCESS && delivered;
}

}  // namespace

int run_stalled(const stalled_options& options)
{
    const auto start = clock_type::now();
    const auto until = start + std::chrono::seconds(options.timeout_s);
    const auto stalls = stalls_of_this_system();
    std::printf("stress: stalled peers: %u servers, %u rounds, %zu kinds of stall\n", options.servers,
                options.rounds, stalls.size());
    std::fflush(stdout);
    std::vector<std::string> problems;
    double longest_close_s = 0;
    std::uint32_t closes = 0;
    for (std::uint32_t round = 0; round < options.rounds && problems.empty(); ++round) {
        std::vector<std::unique_ptr<stalled_server>> servers;
        for (std::uint32_t index = 0; index < options.servers; ++index) {
            auto server = std::make_unique<stalled_server>();
            server->name = test::unique_pipe_name("stalled_" + std::to_string(round) + "_" + std::to_string(index));
            server->how = stalls[(round * options.servers + index) % stalls.size()];
            if (InitPipeServer(server->name.c_str(), test::delivery_log::callback, &server->log) != PIPE_SUCCESS) {
                problems.push_back("server " + server->name + " did not start");
                break;
            }
            server->peer = std::make_unique<test::stalled_peer>(server->name, server->how);
            if (!server->peer->ready())
                problems.push_back("the stalled client of " + server->name + " could not connect");
            servers.push_back(std::move(server));
        }
        // The stalled bytes wait in the servers' process, and their receive
        // threads have had a moment to start reading them.
        for (const auto& server : servers)
            while (!server->peer->all_taken() && clock_type::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        // Closed one after another on a thread of their own, watched from here.
        std::thread closing([&] {
            for (const auto& server : servers) {
                const auto close_start = clock_type::now();
                ClosePipeServer(server->name.c_str());
                server->close_s = seconds_since(close_start);
                server->closed = true;
            }
        });
        for (const auto& server : servers) {
            const auto close_until = std::min(until, clock_type::now() + std::chrono::seconds(options.close_limit_s));
            while (!server->closed.load() && clock_type::now() < close_until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!server->closed.load()) {
                problems.push_back("the close of " + server->name + " (" + test::name_of(server->how) +
                                   ") did not return within " + std::to_string(options.close_limit_s) + " s");
                // The clients leave, so that the run ends all the same.
                for (const auto& other : servers)
                    other->peer->leave();
                break;
            }
        }
        closing.join();
        for (const auto& server : servers) {
            ++closes;
            longest_close_s = std::max(longest_close_s, server->close_s);
            if (!test::of_code(server->log.deliveries(), PIPE_MSG_DATA).empty())
                problems.push_back("the server " + server->name + " delivered a message that was never finished");
            server->peer->leave();
            if (problems.empty() && !serves_again(server->name))
                problems.push_back("the name " + server->name + " serves no message after the close");
        }
    }
    std::printf("  %-34s %u\n", "closes with a stalled client", closes);
    std::printf("  %-34s %.2f s\n", "longest close", longest_close_s);
    std::printf("  %-34s %.1f s\n", "time in all", seconds_since(start));
    if (!problems.empty()) {
        for (const auto& problem : problems)
            std::printf("stress: FAILED: %s\n", problem.c_str());
        return 1;
    }
    std::printf("stress: passed\n");
    return 0;
}

}  // namespace vo::stress
