// A client that writes far faster than the server's callback returns: the
// server holds no more than its bound for it, the pipe holds the writer, and
// every message still arrives once, byte for byte, and the notice with them.
// Deliveries run on several pool threads at once, so the callbacks' order is
// the order of reading only within the bound, and the notice may overtake
// the last messages.
#include <VoPipe.h>

#include "support/eventually.h"
#include "support/flood_message.h"
#include "support/process_resources.h"
#include "test_server.h"
#include "transport/delivery_bound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using vo::delivery_bound;
using namespace vo::test;

constexpr std::uint32_t broken_pipe = 109;

// What the server's callback saw, and how many threads the process had
// while the callback ran.
//
// It also sees the order. Messages are handed over in the order they were
// read, and no more than the bound at once, so when the callback of message
// k begins, fewer than the bound of the messages before k are unfinished: a
// message read out of its place, or held back and delivered late, shows.
class flood_observer {
public:
    // `count` messages are expected: an index beyond them is left to the
    // check of the bytes.
    explicit flood_observer(std::uint32_t count) : m_finished(count, false) {}

    std::function<void()> in_callback;

    void record(const delivery_log::delivery& one)
    {
        const std::size_t threads = process_thread_count();
        const std::uint32_t running = m_running.fetch_add(1) + 1;
        const std::uint32_t read_index = one.code == PIPE_MSG_DATA ? flood_index(one.bytes) : none;
        const std::uint32_t index = read_index < m_finished.size() ? read_index : none;
        {
            std::lock_guard lock(m_mutex);
            m_peak_threads = std::max(m_peak_threads, threads);
            m_peak_running = std::max(m_peak_running, running);
            if (index != none)
                begins(index);
        }
        if (one.code == PIPE_MSG_DATA && in_callback)
            in_callback();
        if (index != none) {
            std::lock_guard lock(m_mutex);
            m_finished[index] = true;
            while (m_first_unfinished < m_finished.size() && m_finished[m_first_unfinished])
                ++m_first_unfinished;
        }
        m_running.fetch_sub(1);
    }

    // The most messages before one that were unfinished as its callback began.
    std::uint32_t most_unfinished_before()
    {
        std::lock_guard lock(m_mutex);
        return m_most_unfinished_before;
    }

    std::size_t peak_threads()
    {
        std::lock_guard lock(m_mutex);
        return m_peak_threads;
    }
    std::uint32_t peak_running()
    {
        std::lock_guard lock(m_mutex);
        return m_peak_running;
    }
    std::uint32_t running() const { return m_running.load(); }

private:
    void begins(std::uint32_t index)
    {
        std::uint32_t unfinished = 0;
        for (std::uint32_t before = m_first_unfinished; before < index; ++before)
            unfinished += m_finished[before] ? 0 : 1;
        m_most_unfinished_before = std::max(m_most_unfinished_before, unfinished);
    }

    std::atomic<std::uint32_t> m_running{0};
    std::mutex m_mutex;
    std::size_t m_peak_threads = 0;
    std::uint32_t m_peak_running = 0;
    std::vector<bool> m_finished;
    std::uint32_t m_first_unfinished = 0;
    std::uint32_t m_most_unfinished_before = 0;
};

// A client on its own thread that writes `count` messages of `size` bytes as
// fast as the pipe takes them, then closes its end.
class flood_writer {
public:
    flood_writer(const std::string& name, std::uint32_t count, std::size_t size)
        : m_end(open_client(name)), m_thread([this, count, size] { write_all(count, size); })
    {
    }
    ~flood_writer() { m_thread.join(); }

    std::uint32_t written() const { return m_written.load(); }
    bool failed() const { return m_failed.load(); }
    bool done() const { return m_done.load(); }

private:
    void write_all(std::uint32_t count, std::size_t size)
    {
        for (std::uint32_t i = 0; i < count && !m_failed; ++i) {
            if (write_raw(m_end, flood_message(i, size)))
                m_written.fetch_add(1);
            else
                m_failed = true;
        }
        m_end.reset();
        m_done = true;
    }

    pipe_end m_end;
    std::atomic<std::uint32_t> m_written{0};
    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// The threads a server may have beside the test's own: its receive thread,
// its pool's four workers and one temporary working thread per delivery in
// flight, and as many again that have finished their delivery and are on
// their way out. One more is the test's writer.
constexpr std::size_t most_server_threads = 1 + 4 + 2 * delivery_bound::most_deliveries;

struct flood_case {
    const char* name;
    std::uint32_t count;
    std::size_t size;
};

class Flood : public testing::TestWithParam<flood_case> {};

// The suite's flood: counts shrunk from the full one (scripts/stress --flood)
// so that each case takes a few seconds behind a 50 ms callback.
TEST_P(Flood, EveryMessageArrivesOnceAndTheServerStaysWithinItsBound)
{
    const auto name = unique_pipe_name();
    const std::size_t threads_before = process_thread_count();
    flood_observer observer(GetParam().count);
    observer.in_callback = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    delivery_log log;
    log.on_delivery = [&](const delivery_log::delivery& one) { observer.record(one); };
    test_server server(name, log);
    ASSERT_EQ(server.status(), 0u);
    {
        flood_writer writer(name, GetParam().count, GetParam().size);
        log.wait_for(GetParam().count + 1, 120'000);
        EXPECT_FALSE(writer.failed());
        EXPECT_EQ(writer.written(), GetParam().count);
    }
    const auto all = log.wait_for(GetParam().count + 1, 1000);
    const auto data = of_code(all, PIPE_MSG_DATA);
    ASSERT_EQ(data.size(), GetParam().count);
    std::vector<bool> seen(GetParam().count, false);
    std::size_t mangled = 0;
    for (const auto& one : data) {
        const std::uint32_t index = flood_index(one.bytes);
        if (index >= GetParam().count || seen[index] || one.bytes != flood_message(index, GetParam().size)) {
            ++mangled;
            continue;
        }
        seen[index] = true;
    }
    EXPECT_EQ(mangled, 0u) << "delivered twice, or not as written";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(GetParam().count));
    const auto notices = of_code(all, PIPE_MSG_OFFLINE);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notice_error(notices[0]), broken_pipe);

    EXPECT_LE(observer.peak_running(), delivery_bound::most_deliveries);
    EXPECT_LT(observer.most_unfinished_before(), delivery_bound::most_deliveries) << "a message out of its place";
    if (threads_before > 0) {
        EXPECT_LE(observer.peak_threads(), threads_before + 1 + most_server_threads);
    }
    EXPECT_EQ(server.close(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Floods, Flood,
                         testing::Values(flood_case{"SmallMessages", 800, 16},
                                         flood_case{"LargeMessages", 200, 64 * 1024}),
                         [](const testing::TestParamInfo<flood_case>& info) { return std::string(info.param.name); });

// Callbacks that do not return until the test lets them: the server takes
// its bound and no more, and the writer waits in its write, far short of
// its messages, until the callbacks return; then all arrive. Closing the
// server while its receive loop waits at the bound ends the connection all
// the same, and the bound holds through the close.
class AtTheBound : public testing::TestWithParam<bool> {};

TEST_P(AtTheBound, TheWriterWaitsUntilADeliveryHasFinished)
{
    const bool closes_while_held = GetParam();
    constexpr std::uint32_t count = 400;
    constexpr std::size_t size = 64 * 1024;
    const auto name = unique_pipe_name();
    std::atomic<bool> released{false};
    flood_observer observer(count);
    observer.in_callback = [&] { eventually_set(released, std::chrono::milliseconds(60'000)); };
    delivery_log log;
    log.on_delivery = [&](const delivery_log::delivery& one) { observer.record(one); };
    test_server server(name, log);
    ASSERT_EQ(server.status(), 0u);
    flood_writer writer(name, count, size);

    ASSERT_TRUE(eventually([&] { return observer.running() == delivery_bound::most_deliveries; }));
    // What the writer can have written by now: the deliveries held, the one
    // the receive loop has read and holds at the bound, and what the pipe
    // buffers (2 MiB, and on Linux the socket's own buffers): far less than
    // the 25 MiB it has to write.
    const std::uint32_t most_written = count / 2;
    EXPECT_FALSE(eventually([&] { return writer.done() || writer.written() > most_written ||
                                         observer.running() > delivery_bound::most_deliveries; },
                            std::chrono::milliseconds(1500)))
        << "written " << writer.written() << ", in the callback " << observer.running();

    if (closes_while_held) {
        // The close cuts the writer's connection while every callback is
        // held. The message the loop holds at the bound, and the
        // connection's notice after it, still wait for room: no fifth
        // callback runs, during the close as before it.
        std::thread closing([&] { EXPECT_EQ(server.close(), 0u); });
        EXPECT_TRUE(eventually([&] { return writer.done(); }, std::chrono::milliseconds(30'000)))
            << "the close did not end the connection";
        // Watched for a while: a delivery let past the bound may need a
        // thread started for it before its callback shows.
        EXPECT_FALSE(eventually([&] { return observer.running() > delivery_bound::most_deliveries ||
                                             !of_code(log.deliveries(), PIPE_MSG_OFFLINE).empty(); },
                                std::chrono::milliseconds(3000)))
            << "a delivery went past the bound: " << observer.running() << " callbacks at once";
        EXPECT_EQ(observer.running(), delivery_bound::most_deliveries) << "the callbacks are still held";
        released = true;
        closing.join();
        const auto all = log.deliveries();
        EXPECT_EQ(of_code(all, PIPE_MSG_OFFLINE).size(), 1u) << "the connection's notice is still delivered";
        EXPECT_GT(of_code(all, PIPE_MSG_DATA).size(), delivery_bound::most_deliveries)
            << "the message held at the bound is still delivered";
        EXPECT_LE(observer.peak_running(), delivery_bound::most_deliveries);
        return;
    }
    released = true;
    const auto all = log.wait_for(count + 1, 120'000);
    EXPECT_EQ(of_code(all, PIPE_MSG_DATA).size(), count);
    EXPECT_EQ(of_code(all, PIPE_MSG_OFFLINE).size(), 1u);
    EXPECT_LE(observer.peak_running(), delivery_bound::most_deliveries);
}

INSTANTIATE_TEST_SUITE_P(Bound, AtTheBound, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ClosedWhileHeld" : "ReleasedThenAllArrive");
                         });

}  // namespace
