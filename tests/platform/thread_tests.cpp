#include "common/os_error.h"
#include "platform/platform.h"

#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

namespace vo::platform {
namespace {

using namespace std::chrono_literals;
using vo::test::eventually;
using vo::test::eventually_set;
using vo::test::stays_unset;

constexpr auto deadline = 10s;

// Resumes `thread` until the call finds it suspended, for a thread that is
// about to suspend itself. Gives the count that the waking call returned, or
// 0 if the thread never got suspended.
std::uint32_t resume_until_woken(handle thread)
{
    std::uint32_t count = 0;
    eventually([&] { return (count = resume_thread(thread)) != 0; });
    return count;
}

// A thread of the platform layer that runs `body`. The destructor wakes it
// from a self-suspension that a failed test left behind and waits for the body
// to return, so that nothing the body uses goes away under it.
class worker {
public:
    explicit worker(std::function<void(worker&)> body) : m_body(std::move(body))
    {
        m_handle.store(create_thread(&worker::run, this, &m_id));
    }

    ~worker()
    {
        if (!wait_until_done()) {
            // The body still runs on this object: going on would be undefined.
            std::fputs("a test thread did not end\n", stderr);
            std::abort();
        }
        close_handle(m_handle.load());
    }

    worker(const worker&) = delete;
    worker& operator=(const worker&) = delete;

    handle native() const { return m_handle.load(); }

    // For the body: its own handle, known once create_thread has returned.
    handle own_handle() const
    {
        eventually([&] { return m_handle.load() != null_handle; });
        return m_handle.load();
    }

    bool wait_until_done()
    {
        if (!is_valid(m_handle.load()))
            return true;
        return eventually([&] {
            resume_thread(m_handle.load());
            return m_done.load();
        }, 30s);
    }

private:
    static std::uint32_t VO_THREAD_PROC_CALL run(void* argument)
    {
        auto* self = static_cast<worker*>(argument);
        self->m_body(*self);
        self->m_done.store(true);
        return 0;
    }

    std::function<void(worker&)> m_body;
    std::atomic<handle> m_handle{null_handle};
    std::uint32_t m_id = 0;
    std::atomic<bool> m_done{false};
};

// What a new thread finds when it starts.
struct start_probe {
    std::uint32_t id = 0;  // filled by create_thread
    std::uint32_t id_when_started = 0;
    std::uint32_t own_id = 0;
    std::atomic<bool> ran{false};
};

std::uint32_t VO_THREAD_PROC_CALL record_start(void* argument)
{
    auto* probe = static_cast<start_probe*>(argument);
    probe->id_when_started = probe->id;
    probe->own_id = current_thread_id();
    probe->ran.store(true);
    return 0;
}

TEST(ThreadTest, CreateRunsTheProcedureAtOnceWithItsArgumentAndStoresTheIdFirst)
{
    // Several threads, since a late store of the id shows only now and then.
    constexpr int count = 16;
    start_probe probes[count];
    handle threads[count];
    for (int i = 0; i < count; ++i) {
        threads[i] = create_thread(&record_start, &probes[i], &probes[i].id);
        EXPECT_TRUE(is_valid(threads[i])) << "thread " << i << ", error " << last_error();
    }
    // Every started thread is waited for, so that none outlives its probe.
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE("thread " + std::to_string(i));
        if (!is_valid(threads[i]))
            continue;
        EXPECT_TRUE(eventually_set(probes[i].ran));
        EXPECT_NE(probes[i].id, 0u);
        EXPECT_NE(probes[i].id, current_thread_id());
        EXPECT_EQ(probes[i].id_when_started, probes[i].id);
        EXPECT_EQ(probes[i].own_id, probes[i].id);
        EXPECT_TRUE(close_handle(threads[i]));
    }
}

// A thread that goes on once its handle has been closed.
struct after_close_probe {
    std::atomic<bool> closed{false};
    std::atomic<bool> finished{false};
};

std::uint32_t VO_THREAD_PROC_CALL finish_after_close(void* argument)
{
    auto* probe = static_cast<after_close_probe*>(argument);
    if (eventually_set(probe->closed))
        probe->finished.store(true);
    return 0;
}

TEST(ThreadTest, ClosingTheHandleLetsTheThreadRunOn)
{
    after_close_probe probe;
    const handle thread = create_thread(&finish_after_close, &probe, nullptr);
    ASSERT_TRUE(is_valid(thread)) << "error " << last_error();
    EXPECT_TRUE(close_handle(thread));
    probe.closed.store(true);
    EXPECT_TRUE(eventually_set(probe.finished));
}

// A thread whose procedure is still busy for a while after it starts.
std::uint32_t VO_THREAD_PROC_CALL finish_late(void* argument)
{
    sleep_ms(300);
    static_cast<std::atomic<bool>*>(argument)->store(true);
    return 0;
}

TEST(ThreadTest, WaitForThreadReturnsOnceTheThreadHasEndedAndAgainAtOnceWithTheHandleStillOpen)
{
    std::atomic<bool> finished{false};
    const handle thread = create_thread(&finish_late, &finished, nullptr);
    ASSERT_TRUE(is_valid(thread)) << "error " << last_error();
    EXPECT_TRUE(wait_for_thread(thread)) << "error " << last_error();
    EXPECT_TRUE(finished.load()) << "the wait returned before the procedure did";
    EXPECT_TRUE(wait_for_thread(thread)) << "an ended thread is waited for at once";
    EXPECT_EQ(suspend_thread(thread), suspend_count_failed) << "the thread has ended";
    EXPECT_TRUE(close_handle(thread)) << "the wait leaves the handle open";
}

TEST(ThreadTest, WaitForThreadFailsWithError6ForAHandleThatIsNotOpen)
{
    std::atomic<bool> finished{false};
    const handle closed = create_thread(&finish_late, &finished, nullptr);
    ASSERT_TRUE(is_valid(closed));
    ASSERT_TRUE(wait_for_thread(closed));
    ASSERT_TRUE(close_handle(closed));
    // Win32 gives a closed handle's value to the next object it opens, so
    // only the emulation, whose values are never reused, refuses it for sure.
#if defined(_WIN32)
    for (const handle bad : {null_handle}) {
#else
    for (const handle bad : {null_handle, closed}) {
#endif
        SCOPED_TRACE("handle " + std::to_string(bad));
        set_last_error(0);
        EXPECT_FALSE(wait_for_thread(bad));
        EXPECT_EQ(last_error(), os_error::invalid_handle);
    }
}

// The two ways for a thread to name itself.
enum class self_handle { current_thread, own_handle };

void PrintTo(self_handle way, std::ostream* out)
{
    *out << (way == self_handle::current_thread ? "current_thread()" : "its own handle");
}

class SelfSuspensionTest : public testing::TestWithParam<self_handle> {};

TEST_P(SelfSuspensionTest, BlocksUntilResumedAndReturnsZero)
{
    std::atomic<bool> suspending{false};
    std::atomic<bool> returned{false};
    std::atomic<std::uint32_t> result{0x12345678};
    worker thread([&](worker& self) {
        const handle me = GetParam() == self_handle::current_thread ? current_thread() : self.own_handle();
        suspending.store(true);
        result.store(suspend_thread(me));
        returned.store(true);
    });
    ASSERT_TRUE(is_valid(thread.native()));
    ASSERT_TRUE(eventually_set(suspending));
    EXPECT_TRUE(stays_unset(returned)) << "the thread's suspension did not block";
    EXPECT_EQ(resume_until_woken(thread.native()), 1u);
    ASSERT_TRUE(eventually_set(returned));
    EXPECT_EQ(result.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(ThreadTest, SelfSuspensionTest,
                         testing::Values(self_handle::current_thread, self_handle::own_handle),
                         [](const testing::TestParamInfo<self_handle>& info) {
                             return info.param == self_handle::current_thread ? "ThroughCurrentThread"
                                                                              : "ThroughItsOwnHandle";
                         });

TEST(ThreadTest, ResumeBeforeTheThreadSuspendsItselfChangesNothing)
{
    std::atomic<bool> go{false};
    std::atomic<bool> returned{false};
    worker thread([&](worker&) {
        if (!eventually_set(go))
            return;
        suspend_thread(current_thread());
        returned.store(true);
    });
    ASSERT_TRUE(is_valid(thread.native()));
    EXPECT_EQ(resume_thread(thread.native()), 0u);
    EXPECT_EQ(resume_thread(thread.native()), 0u);
    go.store(true);
    // The early resumes are not kept for the suspension that follows them.
    EXPECT_TRUE(stays_unset(returned));
    EXPECT_EQ(resume_until_woken(thread.native()), 1u);
    EXPECT_TRUE(eventually_set(returned));
}

TEST(ThreadTest, SuspendAndResumeOfARunningThreadGiveTheCountBeforeEachCall)
{
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
    // The loop holds no lock, so that stopping the thread on Win32 cannot
    // block this one.
    worker thread([&](worker&) {
        running.store(true);
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (!stop.load() && std::chrono::steady_clock::now() < until)
            sleep_ms(1);
    });
    ASSERT_TRUE(is_valid(thread.native()));
    ASSERT_TRUE(eventually_set(running));
    // Read first and asserted afterwards, so that the thread is never left
    // suspended while gtest reports.
    const std::uint32_t first_suspend = suspend_thread(thread.native());
    const std::uint32_t first_resume = resume_thread(thread.native());
    const std::uint32_t nested[] = {suspend_thread(thread.native()), suspend_thread(thread.native()),
                                    resume_thread(thread.native()), resume_thread(thread.native())};
    const std::uint32_t after = resume_thread(thread.native());
    stop.store(true);
    EXPECT_EQ(first_suspend, 0u);
    EXPECT_EQ(first_resume, 1u);
    EXPECT_EQ(nested[0], 0u);
    EXPECT_EQ(nested[1], 1u);
    EXPECT_EQ(nested[2], 2u);
    EXPECT_EQ(nested[3], 1u);
    EXPECT_EQ(after, 0u);
}

struct bad_handle_case {
    const char* name;
    std::uint32_t (*call)(handle);
    handle thread;
};

void PrintTo(const bad_handle_case& bad, std::ostream* out) { *out << bad.name; }

class BadThreadHandleTest : public testing::TestWithParam<bad_handle_case> {};

TEST_P(BadThreadHandleTest, FailsWithAllOnesAndError6)
{
    set_last_error(0);
    EXPECT_EQ(GetParam().call(GetParam().thread), suspend_count_failed);
    EXPECT_EQ(last_error(), os_error::invalid_handle);
}

INSTANTIATE_TEST_SUITE_P(ThreadTest, BadThreadHandleTest,
                         testing::Values(bad_handle_case{"ResumeOfNull", &resume_thread, null_handle},
                                         bad_handle_case{"SuspendOfNull", &suspend_thread, null_handle},
                                         bad_handle_case{"ResumeOfInvalid", &resume_thread, invalid_handle},
                                         bad_handle_case{"SuspendOfInvalid", &suspend_thread, invalid_handle}),
                         [](const testing::TestParamInfo<bad_handle_case>& info) { return info.param.name; });

TEST(ThreadTest, AThreadThatHasEndedCannotBeSuspendedAndResumesWithZero)
{
    worker thread([](worker&) {});
    ASSERT_TRUE(is_valid(thread.native()));
    ASSERT_TRUE(thread.wait_until_done());
    // The body has returned; the thread itself ends a moment later. Until it
    // has, a suspension succeeds and is undone at once.
    std::uint32_t suspended = 0;
    std::uint32_t error = 0;
    EXPECT_TRUE(eventually([&] {
        set_last_error(0);
        suspended = suspend_thread(thread.native());
        error = last_error();
        if (suspended != suspend_count_failed)
            resume_thread(thread.native());
        return suspended == suspend_count_failed;
    })) << "suspend still returns " << suspended;
    EXPECT_EQ(error, os_error::access_denied);
    set_last_error(0);
    EXPECT_EQ(resume_thread(thread.native()), 0u);
    EXPECT_EQ(last_error(), 0u);
}

// A thread that counts while it runs and holds no lock at any moment, so that
// ending it from outside leaves nothing locked.
struct spinner {
    std::atomic<std::uint64_t> beats{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> stopped{false};
};

std::uint32_t VO_THREAD_PROC_CALL spin(void* argument)
{
    auto* state = static_cast<spinner*>(argument);
    while (!state->stop.load())
        state->beats.fetch_add(1);
    state->stopped.store(true);
    return 0;
}

bool beats_go_on(const spinner& state, std::chrono::milliseconds timeout = deadline)
{
    const auto before = state.beats.load();
    return eventually([&] { return state.beats.load() != before; }, timeout);
}

TEST(ThreadTest, TerminateThreadEndsAThreadOnWin32AndIsNotOfferedOnPosix)
{
    spinner state;
    const handle thread = create_thread(&spin, &state, nullptr);
    ASSERT_TRUE(is_valid(thread)) << "error " << last_error();
    EXPECT_TRUE(beats_go_on(state));
    set_last_error(0);
    const bool terminated = terminate_thread(thread, 7);
    const std::uint32_t error = last_error();
#if defined(_WIN32)
    EXPECT_TRUE(terminated) << "error " << error;
    // Ending is asynchronous: wait until the thread can no longer be suspended.
    const bool ended = eventually([&] {
        if (suspend_thread(thread) == suspend_count_failed)
            return true;
        resume_thread(thread);
        return false;
    });
    EXPECT_TRUE(ended);
    EXPECT_FALSE(beats_go_on(state, 300ms));
    EXPECT_FALSE(state.stopped.load());
    if (!ended) {
        // Still running: stop it the ordinary way before `state` goes.
        state.stop.store(true);
        EXPECT_TRUE(eventually_set(state.stopped));
    }
#else
    EXPECT_FALSE(terminated);
    EXPECT_EQ(error, os_error::not_supported);
    EXPECT_TRUE(beats_go_on(state)) << "the thread no longer runs";
    state.stop.store(true);
    EXPECT_TRUE(eventually_set(state.stopped));
#endif
    EXPECT_TRUE(close_handle(thread));
}

TEST(ThreadTest, SleepWaitsAtLeastAboutTheTimeAsked)
{
    const auto start = std::chrono::steady_clock::now();
    sleep_ms(200);
    // Only a lower bound, less a timer tick or two.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 160ms);
}

TEST(ThreadTest, LastErrorIsPerThread)
{
    std::atomic<bool> worker_set{false};
    std::atomic<bool> main_set{false};
    std::atomic<bool> worker_read{false};
    std::atomic<std::uint32_t> seen_by_worker{0};
    // The waits spin on flags only, so that nothing but the tested calls
    // touches either thread's last error.
    const auto wait = [](const std::atomic<bool>& flag) {
        for (int i = 0; i < 10000 && !flag.load(); ++i)
            sleep_ms(1);
    };
    worker thread([&](worker&) {
        set_last_error(5678);
        worker_set.store(true);
        wait(main_set);
        seen_by_worker.store(last_error());
        worker_read.store(true);
    });
    ASSERT_TRUE(is_valid(thread.native()));
    wait(worker_set);
    set_last_error(1234);
    main_set.store(true);
    wait(worker_read);
    EXPECT_EQ(last_error(), 1234u);
    EXPECT_EQ(seen_by_worker.load(), 5678u);
}

}  // namespace
}  // namespace vo::platform
