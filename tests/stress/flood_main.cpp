// The full flood: a raw client writes messages as fast as the pipe takes them
// into a server of this process whose callback sleeps, then hangs up. Prints
// the peak threads and memory of the process while the flood lasts, and how
// many messages were delivered, lost, duplicated and corrupted. Exits 0 when
// every message arrived once, intact, followed by the notice.
#include <VoPipe.h>

#include "api/test_server.h"
#include "support/flood_message.h"
#include "support/process_resources.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vo::test;

struct flood_tally {
    std::mutex mutex;
    std::vector<std::uint32_t> seen;
    std::uint64_t corrupted = 0;
    std::atomic<bool> notice{false};
    std::size_t size = 0;
    std::uint32_t callback_ms = 0;
};

std::int32_t VOPIPE_CALL count_delivery(std::uint32_t code, const void* data, std::uint32_t length, const char*,
                                        void* context)
{
    auto& tally = *static_cast<flood_tally*>(context);
    if (code == PIPE_MSG_OFFLINE) {
        tally.notice = true;
        return 0;
    }
    const std::string bytes(static_cast<const char*>(data), length);
    const std::uint32_t index = flood_index(bytes);
    {
        std::lock_guard lock(tally.mutex);
        if (index < tally.seen.size() && bytes == flood_message(index, tally.size))
            ++tally.seen[index];
        else
            ++tally.corrupted;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(tally.callback_ms));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"A raw client floods one server whose callback sleeps"};
    std::uint32_t messages = 10000;
    std::size_t size = 16;
    std::uint32_t callback_ms = 2000;
    app.add_option("--messages", messages, "Messages the client writes");
    app.add_option("--bytes", size, "Bytes of each message")->check(CLI::Range(4u, 0x200000u));
    app.add_option("--callback-ms", callback_ms, "How long the callback sleeps");
    double timeout_s = 7200;
    app.add_option("--timeout", timeout_s, "Seconds to wait for the notice");
    CLI11_PARSE(app, argc, argv);

    flood_tally tally;
    tally.seen.assign(messages, 0);
    tally.size = size;
    tally.callback_ms = callback_ms;
    const std::string name = unique_pipe_name();
    if (InitPipeServer(name.c_str(), count_delivery, &tally) != 0) {
        std::fprintf(stderr, "flood: the server did not start\n");
        return 1;
    }
    const std::size_t threads_at_rest = process_thread_count();
    const std::size_t memory_at_rest = committed_bytes();
    std::atomic<bool> flooding{true};
    std::size_t peak_threads = threads_at_rest;
    std::size_t peak_memory = memory_at_rest;
    std::thread sampler([&] {
        while (flooding) {
            peak_threads = std::max(peak_threads, process_thread_count());
            peak_memory = std::max(peak_memory, committed_bytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const auto started = std::chrono::steady_clock::now();
    std::uint32_t written = 0;
    {
        pipe_end client = open_client(name);
        while (client.valid() && written < messages && write_raw(client, flood_message(written, size)))
            ++written;
    }
    const auto written_at = std::chrono::steady_clock::now();
    while (!tally.notice && std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() < timeout_s)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto ended = std::chrono::steady_clock::now();
    flooding = false;
    sampler.join();

    // Told before the server is closed, which a flooded server may not survive.
    int status = 1;
    {
        std::lock_guard lock(tally.mutex);
        std::uint64_t delivered = 0, lost = 0, duplicated = 0;
        for (const std::uint32_t times : tally.seen) {
            delivered += times > 0;
            lost += times == 0;
            duplicated += times > 1 ? times - 1 : 0;
        }
        const auto seconds = [&](auto until) { return std::chrono::duration<double>(until - started).count(); };
        std::printf("flood: %u messages of %zu bytes, callback %u ms; written %u in %.1f s, notice or timeout "
                    "after %.1f s\n",
                    messages, size, callback_ms, written, seconds(written_at), seconds(ended));
        std::printf("peak threads %zu (%zu at rest), peak memory %.1f MiB (%.1f MiB at rest)\n", peak_threads,
                    threads_at_rest, peak_memory / 1048576.0, memory_at_rest / 1048576.0);
        std::printf("delivered %llu, lost %llu, duplicated %llu, corrupted %llu, notice %s, host alive\n",
                    static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(lost),
                    static_cast<unsigned long long>(duplicated), static_cast<unsigned long long>(tally.corrupted),
                    tally.notice ? "yes" : "no");
        status = lost == 0 && duplicated == 0 && tally.corrupted == 0 && written == messages ? 0 : 1;
    }
    std::fflush(stdout);
    ClosePipeServer(name.c_str());
    return status;
}
