// The full flood: servers of this process whose callback sleeps, each
// flooded at once by a raw client that writes messages as fast as the pipe
// takes them, then hangs up. The clients are threads of a child process, so
// that this process holds only what its servers hold. Prints the peak threads
// and memory of this process while the flood lasts, the address space left to
// it at rest and once every server holds its bound (Windows), and how
// many messages were delivered, lost, duplicated and corrupted. Exits 0 when
// every message arrived once, intact, followed by each server's notice.
// With --stdout-full the process's standard output is a full pipe that
// nobody reads, the report goes to standard error, and the run also fails
// when the servers' closes do not return within their deadline or the
// threads grow past --most-threads above those at rest.
#include <VoPipe.h>

#include "api/test_server.h"
#include "support/child_process.h"
#include "support/flood_message.h"
#include "support/process_resources.h"
#include "support/unread_stdout.h"
#include "transport/delivery_bound.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vo::test;

struct flood_plan {
    std::uint32_t servers = 1;
    std::uint32_t messages = 10000;
    std::size_t size = 16;
    std::uint32_t callback_ms = 2000;
};

std::string server_name(const std::string& prefix, std::uint32_t server)
{
    return prefix + "-" + std::to_string(server);
}

// What the callbacks of all servers share: how many run at once.
struct callbacks_running {
    std::atomic<std::uint32_t> now{0};
    std::atomic<std::uint32_t> peak{0};
};

struct flood_tally {
    std::mutex mutex;
    std::vector<std::uint32_t> seen;
    std::uint64_t corrupted = 0;
    std::atomic<bool> notice{false};
    const flood_plan* plan = nullptr;
    callbacks_running* running = nullptr;
};

std::int32_t VOPIPE_CALL count_delivery(std::uint32_t code, const void* data, std::uint32_t length, const char*,
                                        void* context)
{
    auto& tally = *static_cast<flood_tally*>(context);
    if (code == PIPE_MSG_OFFLINE) {
        tally.notice = true;
        return 0;
    }
    const auto* bytes = static_cast<const char*>(data);
    const std::uint32_t index = flood_index(std::string(bytes, std::min<std::uint32_t>(length, 4)));
    {
        std::lock_guard lock(tally.mutex);
        if (index < tally.seen.size() && is_flood_message(bytes, length, index, tally.plan->size))
            ++tally.seen[index];
        else
            ++tally.corrupted;
    }
    // Counted once the callback has done its work and only sleeps, so that
    // the probe of the room left meets no allocation of a callback.
    const std::uint32_t running = ++tally.running->now;
    for (std::uint32_t peak = tally.running->peak;
         running > peak && !tally.running->peak.compare_exchange_weak(peak, running);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(tally.plan->callback_ms));
    --tally.running->now;
    return 0;
}

// The child: one raw client per server, all writing at once. Exits 0 when
// every client wrote all its messages.
VO_CHILD_ROUTINE(flood_writers)
{
    if (arguments.size() != 4)
        return 2;
    const std::string& prefix = arguments[0];
    const auto servers = static_cast<std::uint32_t>(std::stoul(arguments[1]));
    const auto messages = static_cast<std::uint32_t>(std::stoul(arguments[2]));
    const std::size_t size = std::stoul(arguments[3]);
    std::atomic<std::uint32_t> complete{0};
    std::vector<std::thread> writers;
    for (std::uint32_t server = 0; server < servers; ++server)
        writers.emplace_back([&, server] {
            pipe_end client = open_client(server_name(prefix, server));
            std::uint32_t written = 0;
            while (client.valid() && written < messages && write_raw(client, flood_message(written, size)))
                ++written;
            complete += written == messages;
        });
    for (std::thread& writer : writers)
        writer.join();
    return complete == servers ? 0 : 1;
}

bool all_notices(const std::vector<std::unique_ptr<flood_tally>>& tallies)
{
    return std::all_of(tallies.begin(), tallies.end(), [](const auto& tally) { return tally->notice.load(); });
}

}  // namespace

int main(int argc, char** argv)
{
    if (const int child_exit_code = run_child_routine_if_asked(argc, argv); child_exit_code != -1)
        return child_exit_code;

    CLI::App app{"Raw clients flood servers whose callback sleeps"};
    flood_plan plan;
    app.add_option("--servers", plan.servers, "Servers of this process, each flooded by its own client")
        ->check(CLI::Range(1u, 64u));
    app.add_option("--messages", plan.messages, "Messages each client writes");
    app.add_option("--bytes", plan.size, "Bytes of each message")->check(CLI::Range(4u, 0x200000u));
    app.add_option("--callback-ms", plan.callback_ms, "How long the callback sleeps");
    double timeout_s = 7200;
    app.add_option("--timeout", timeout_s, "Seconds to wait for the notices");
    bool stdout_full = false;
    app.add_flag("--stdout-full", stdout_full, "Standard output is a full pipe that nobody reads");
    std::size_t most_threads = 0;
    app.add_option("--most-threads", most_threads, "With --stdout-full: the most threads above those at rest");
    double close_timeout_s = 60;
    app.add_option("--close-timeout", close_timeout_s, "With --stdout-full: seconds the closes may take");
    CLI11_PARSE(app, argc, argv);

    // Made before the servers, so that every thread of the library meets it.
    std::unique_ptr<unread_stdout> unread;
    if (stdout_full) {
        unread = std::make_unique<unread_stdout>(unread_stdout::fill::full);
        if (!unread->ready()) {
            std::fprintf(stderr, "flood: standard output could not be made a full pipe\n");
            return 1;
        }
    }
    FILE* const report = stdout_full ? stderr : stdout;

    callbacks_running running;
    std::vector<std::unique_ptr<flood_tally>> tallies;
    const std::string prefix = unique_pipe_name();
    for (std::uint32_t server = 0; server < plan.servers; ++server) {
        auto tally = std::make_unique<flood_tally>();
        tally->seen.assign(plan.messages, 0);
        tally->plan = &plan;
        tally->running = &running;
        if (InitPipeServer(server_name(prefix, server).c_str(), count_delivery, tally.get()) != 0) {
            std::fprintf(stderr, "flood: server %u did not start\n", server);
            return 1;
        }
        tallies.push_back(std::move(tally));
    }
    const std::size_t threads_at_rest = process_thread_count();
    const std::size_t room_at_rest = reservable_bytes();
    const std::size_t memory_at_rest = committed_bytes();
    std::atomic<bool> flooding{true};
    std::size_t peak_threads = threads_at_rest;
    std::size_t peak_memory = memory_at_rest;
    // The room left is probed once, when the callbacks of all servers at
    // their bound run at once: a steady state, so the probe's moment of
    // holding the whole address space meets no allocation of a new thread.
    const std::uint32_t every_bound = plan.servers * std::min(plan.messages, vo::delivery_bound::most_deliveries);
    std::size_t room_at_bound = 0;
    std::thread sampler([&] {
        while (flooding) {
            peak_threads = std::max(peak_threads, process_thread_count());
            if (room_at_bound == 0 && running.now >= every_bound)
                room_at_bound = reservable_bytes();
            peak_memory = std::max(peak_memory, committed_bytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const auto started = std::chrono::steady_clock::now();
    child_process writers("flood_writers", {prefix, std::to_string(plan.servers), std::to_string(plan.messages),
                                            std::to_string(plan.size)});
    while (writers.started() && !all_notices(tallies) &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() < timeout_s)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto ended = std::chrono::steady_clock::now();
    const int writers_exit = all_notices(tallies) ? writers.wait(60000) : writers.kill();
    flooding = false;
    sampler.join();

    // Told before the servers are closed, which flooded servers may not survive.
    std::uint64_t delivered = 0, lost = 0, duplicated = 0, corrupted = 0, notices = 0;
    for (const auto& tally : tallies) {
        std::lock_guard lock(tally->mutex);
        for (const std::uint32_t times : tally->seen) {
            delivered += times > 0;
            lost += times == 0;
            duplicated += times > 1 ? times - 1 : 0;
        }
        corrupted += tally->corrupted;
        notices += tally->notice;
    }
    const auto mib = [](std::size_t bytes) { return bytes / 1048576.0; };
    std::fprintf(report, "flood: %u servers, %u messages of %zu bytes each, callback %u ms; writers %s, notices or timeout "
                "after %.1f s\n",
                plan.servers, plan.messages, plan.size, plan.callback_ms,
                writers_exit == 0 ? "wrote everything" : "did not write everything",
                std::chrono::duration<double>(ended - started).count());
    std::fprintf(report, "peak threads %zu (%zu at rest), peak memory %.1f MiB (%.1f MiB at rest), peak callbacks at once %u "
                "(%u with every server at its bound)\n",
                peak_threads, threads_at_rest, mib(peak_memory), mib(memory_at_rest), running.peak.load(), every_bound);
    if (room_at_rest != 0)
        std::fprintf(report, "address space left to reserve: %.0f MiB at rest, %s\n", mib(room_at_rest),
                    room_at_bound != 0 ? (std::to_string(room_at_bound >> 20) + " MiB with every server at its bound").c_str()
                                       : "the servers never all held their bound at once");
    std::fprintf(report, "delivered %llu, lost %llu, duplicated %llu, corrupted %llu, notices %llu of %u, host alive\n",
                static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(duplicated), static_cast<unsigned long long>(corrupted),
                static_cast<unsigned long long>(notices), plan.servers);
    std::fflush(report);
    const bool delivered_all = lost == 0 && duplicated == 0 && corrupted == 0 && notices == plan.servers &&
                               writers_exit == 0;
    if (!stdout_full) {
        for (std::uint32_t server = 0; server < plan.servers; ++server)
            ClosePipeServer(server_name(prefix, server).c_str());
        return delivered_all ? 0 : 1;
    }

    // The closes must not wait for a reader of standard output. One that
    // does is left waiting, and the process ends without it.
    auto closed = std::make_shared<std::atomic<bool>>(false);
    const auto closing = std::chrono::steady_clock::now();
    std::thread closer([&plan, prefix, closed] {
        for (std::uint32_t server = 0; server < plan.servers; ++server)
            ClosePipeServer(server_name(prefix, server).c_str());
        closed->store(true);
    });
    while (!closed->load() &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - closing).count() < close_timeout_s)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double close_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - closing).count();
    const bool threads_bounded = most_threads == 0 || peak_threads <= threads_at_rest + most_threads;
    std::fprintf(report, "standard output full: the closes %s after %.1f s; peak threads %zu above those at rest%s\n",
                 closed->load() ? "returned" : "had not returned", close_s, peak_threads - threads_at_rest,
                 threads_bounded ? "" : ", above the bound");
    std::fflush(report);
    if (!closed->load()) {
        closer.detach();
        std::_Exit(1);
    }
    closer.join();
    return delivered_all && threads_bounded ? 0 : 1;
}
