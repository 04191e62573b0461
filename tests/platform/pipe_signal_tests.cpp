// Pipe calls in a host whose threads take signals: an interval timer of a
// profiler or an event loop, whose handler is installed without SA_RESTART,
// interrupts whatever system call its thread waits in. Every call of the
// pipes gives the same result as without the signals.
//
// Win32 has no such signals: a thread's calls are never interrupted there,
// so each case is skipped on Win32.
#include "platform/hold_points.h"
#include "platform/platform.h"
#include "support/eventually.h"
#include "support/pipe_end.h"
#include "support/unique_name.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#endif

namespace {

namespace vp = vo::platform;
using namespace std::chrono_literals;
using vo::test::pipe_end;
using vo::test::pipe_path;
using vo::test::unique_pipe_name;

#if !defined(_WIN32)

namespace holds = vo::platform::hold_points;

std::atomic<std::uint32_t> signals_taken{0};

void count_signal(int) { signals_taken.fetch_add(1); }

// A SIGALRM handler without SA_RESTART for the test's length, and a timer
// that sends the signal to one thread every 20 ms, as an interval timer does
// to the thread that the system picks: here always the one that waits.
class timer_signals {
public:
    timer_signals()
    {
        struct sigaction action{};
        action.sa_handler = count_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
        sigaction(SIGALRM, &action, &m_previous);
    }
    ~timer_signals()
    {
        stop();
        sigaction(SIGALRM, &m_previous, nullptr);
    }
    timer_signals(const timer_signals&) = delete;
    timer_signals& operator=(const timer_signals&) = delete;

    void aim_at(pthread_t target)
    {
        m_timer = std::thread([this, target] {
            while (!m_stop.load()) {
                pthread_kill(target, SIGALRM);
                std::this_thread::sleep_for(20ms);
            }
        });
    }

    void stop()
    {
        m_stop = true;
        if (m_timer.joinable())
            m_timer.join();
    }

private:
    struct sigaction m_previous{};
    std::atomic<bool> m_stop{false};
    std::thread m_timer;
};

#endif

// The client's open waits for the answer of the process that holds the
// instance; held back until several signals have come, it is still taken.
TEST(PipeUnderSignals, OpenOfAFreeInstanceSucceedsWhileATimerSignalInterruptsItsWait)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Win32 has no signals that interrupt a thread's calls";
#else
    const auto path = pipe_path(unique_pipe_name());
    const pipe_end server(vp::create_pipe_instance(path.c_str(), vp::pipe_instance_kind::first));
    ASSERT_TRUE(server.valid());
    timer_signals timer;
    holds::hold(holds::point::service_accepting);

    std::atomic<bool> opened{false};
    std::atomic<std::uint32_t> open_error{0};
    pipe_end client;
    std::thread opening([&] {
        client = pipe_end(vp::open_pipe(path.c_str()));
        open_error = client.valid() ? 0 : vp::last_error();
        opened = true;
    });
    // The client has connected and waits for the answer, which the held
    // service thread has not given yet.
    const bool waiting = vo::test::eventually([] { return holds::waiting(holds::point::service_accepting) == 1; });
    const std::uint32_t before = signals_taken.load();
    timer.aim_at(opening.native_handle());
    const bool interrupted = vo::test::eventually([&] { return signals_taken.load() >= before + 5 || opened.load(); });
    holds::release(holds::point::service_accepting);
    const bool returned = vo::test::eventually_set(opened);
    timer.stop();
    opening.join();
    ASSERT_TRUE(waiting) << "the client never reached the service";
    EXPECT_TRUE(interrupted);
    ASSERT_TRUE(returned);
    EXPECT_TRUE(client.valid()) << "the open failed with " << open_error.load();
#endif
}

// A client's write that waits until the server has read, and its read that
// waits for the server's answer, both under signals.
TEST(PipeUnderSignals, SendAndReceiveThatWaitSucceedWhileATimerSignalInterruptsThem)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Win32 has no signals that interrupt a thread's calls";
#else
    const auto path = pipe_path(unique_pipe_name());
    pipe_end server(vp::create_pipe_instance(path.c_str(), vp::pipe_instance_kind::first));
    ASSERT_TRUE(server.valid());
    const pipe_end client(vp::open_pipe(path.c_str()));
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(vp::connect_pipe(server) || vp::last_error() == 535u);

    // Larger than the server's buffer: the write waits for the server's reads.
    const std::string message(3 * 1024 * 1024, 'm');
    const std::string answer = "answer";
    timer_signals timer;
    std::atomic<bool> done{false};
    bool written = false;
    std::string received(64, '\0');
    std::uint32_t received_length = 0;
    bool read = false;
    std::thread sending([&] {
        written = vo::test::write_raw(client, message);
        read = vp::read_pipe(client, received.data(), static_cast<std::uint32_t>(received.size()), received_length);
        done = true;
    });
    timer.aim_at(sending.native_handle());
    const std::uint32_t before = signals_taken.load();

    // Each step waits until signals have come while the client waits.
    std::vector<char> buffer(message.size());
    std::uint32_t taken = 0;
    bool server_read = vo::test::eventually([&] { return signals_taken.load() >= before + 5; });
    while (server_read && taken < message.size()) {
        std::uint32_t part = 0;
        const bool whole = vp::read_pipe(server, buffer.data() + taken, 512 * 1024, part);
        taken += part;
        server_read = whole || vp::last_error() == 234u;
    }
    const std::uint32_t after_read = signals_taken.load();
    const bool waited = vo::test::eventually([&] { return signals_taken.load() >= after_read + 5; });
    const bool answered = vo::test::write_raw(server, answer);
    const bool returned = vo::test::eventually_set(done);
    timer.stop();
    if (!returned)
        server.reset();  // ends a client call that still waits
    sending.join();
    ASSERT_TRUE(returned);
    EXPECT_TRUE(server_read);
    EXPECT_EQ(taken, message.size());
    EXPECT_TRUE(std::string(buffer.begin(), buffer.end()) == message);
    EXPECT_TRUE(waited && answered);
    EXPECT_TRUE(written);
    EXPECT_TRUE(read);
    EXPECT_EQ(received.substr(0, received_length), answer);
#endif
}

}  // namespace
