/*
 * Runs functors on real threads through _thread and its task template, and checks the looping, the
 * stop, the returned handle and the exact trace text. The functors keep their state behind shared
 * pointers, so a test reads through its own object what the thread does. Timing checks on the loop
 * and its pause are lower bounds, which a slow machine cannot break. Trace captures begin just
 * before the steps whose lines matter, and an injected failure is cleared right after the call it
 * is meant for.
 */
#include "platform/fault_injection.h"
#include "support/eventually.h"
#include "support/trace_capture.h"
#include "support/watched_thread.h"
#include "threads/dedicated_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vo::test::eventually;
using vo::test::trace_capture;
namespace injection = vo::platform::fault_injection;

// A functor that counts its calls; the counter outlives the thread's task.
struct counting {
    // Copies of the functor share this counter, so a call made through a copy shows in the test's
    // object too.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    void operator()() const { ++*calls; }
};

// A functor whose call waits until the test lets it return.
struct holding {
    struct state {
        std::atomic<int> calls{0};
        std::atomic<bool> inside{false};
        std::atomic<bool> release{false};
    };
    std::shared_ptr<state> shared = std::make_shared<state>();
    void operator()() const
    {
        // Counted before `inside` is set, so a test that sees `inside` true also finds the call
        // counted.
        ++shared->calls;
        shared->inside = true;
        // Only `release` ends this loop, so a test has to set it before it waits for the call to
        // finish.
        while (!shared->release)
            std::this_thread::sleep_for(1ms);
        shared->inside = false;
    }
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(DedicatedThread, CallsAFunctorThatReturnsAtOnceAboutTenTimesASecond)
{
    _thread threads;
    counting functor;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(threads.create_thread(functor), 0);
    // However slowly the machine lets it run, the thread comes round again.
    EXPECT_TRUE(eventually([&] { return functor.calls->load() >= 5; })) << "it loops";
    threads.clear_threads();
    const int calls = functor.calls->load();
    const double seconds = seconds_since(start);
    // Five calls with a 100 ms pause after each take at least 0.5 s, or 0.1 s per call; 0.09
    // leaves room for timer rounding.
    EXPECT_GE(seconds / calls, 0.09) << "a pause of 100 ms follows every call";
    // Three pauses long, so a thread that still looped would raise the count.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(functor.calls->load(), calls) << "no call after the stop";
}

TEST(DedicatedThread, StopWaitsForTheCallInProgressAndItsPause)
{
    holding functor;
    _thread::task<holding> task(functor);
    ASSERT_NE(task.start(), 0);
    ASSERT_TRUE(eventually([&] { return functor.shared->inside.load(); }));

    auto stopped = std::make_shared<std::atomic<bool>>(false);
    std::chrono::steady_clock::time_point released;
    {
        // The enclosing block ends by waiting for this thread, so `*stopped` is settled when it is
        // checked afterwards.
        vo::test::watched_thread stopper([&task, stopped] {
            task.stop();
            *stopped = true;
        });
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(*stopped) << "the stop waits for the call in progress";
        // Taken before the release, so that the measured time cannot miss the start of the pause.
        released = std::chrono::steady_clock::now();
        functor.shared->release = true;
    }
    EXPECT_TRUE(*stopped);
    EXPECT_GE(seconds_since(released), 0.09) << "and for the pause after it";
    // `release` stays true, so a second call would return at once and show here as 2.
    EXPECT_EQ(functor.shared->calls.load(), 1) << "no call after the stop";
    EXPECT_EQ(task.thread_handle(), 0u) << "the stop gave up the handle";
}

TEST(DedicatedThread, StartReturnsTheHandleOnceTheThreadRuns)
{
    counting functor;
    trace_capture traces;
    _thread::task<counting> task(functor);
    const std::intptr_t handle = task.start();
    EXPECT_NE(handle, 0);
    EXPECT_EQ(static_cast<vo::platform::handle>(handle), task.thread_handle());
    EXPECT_TRUE(eventually([&] { return functor.calls->load() > 0; }));
    EXPECT_FALSE(traces.contains("_thread start thread fail\n"));
}

TEST(DedicatedThread, DeletingAStoppedTaskTracesTheStopAgainAndClosesNothingTwice)
{
    counting functor;
    auto task = std::make_unique<_thread::task<counting>>(functor);
    ASSERT_NE(task->start(), 0);
    // Created after the start, so that only lines from the stop and the deletion are counted.
    trace_capture traces;
    task->stop();
    EXPECT_EQ(task->thread_handle(), 0u);
    task.reset();
    const auto texts = traces.texts();
    // Two lines from `stop()` and two from the deletion; the indexing below needs all four. The
    // pairs must match in full, so the id survives the stop although the handle is 0.
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], texts[2]);
    EXPECT_EQ(texts[1], texts[3]);
    EXPECT_EQ(texts[0].rfind("_thread task object , stop thread, id = ", 0), 0u);
    EXPECT_NE(texts[0], "_thread task object , stop thread, id = 0\n") << "the thread reported its id";
    EXPECT_EQ(texts[1].rfind("_thread task object , stop thread end, id = ", 0), 0u);
}

TEST(DedicatedThread, TaskWhoseThreadCannotBeCreatedIsDeletedAtOnceWithIdZero)
{
    _thread threads;
    counting functor;
    injection::fail(injection::operation::thread_creation, 1);
    // The result is 0, yet the task stays listed: the trace below reports size = 1.
    EXPECT_EQ(threads.create_thread(functor), 0);
    injection::clear();

    trace_capture traces;
    const auto start = std::chrono::steady_clock::now();
    threads.clear_threads();
    EXPECT_LT(seconds_since(start), 5.0) << "no loop to wait for";
    const std::vector<std::string> expected = {
        "_thread::clear_threads() begin, size = 1\n",
        "_thread task object , stop thread, id = 0\n",
        "_thread task object , stop thread end, id = 0\n",
        "_thread::clear_threads end\n",
    };
    EXPECT_EQ(traces.texts(), expected);
    EXPECT_EQ(functor.calls->load(), 0);
}

TEST(DedicatedThread, ClearingAnEmptyThreadTracesOnlyItsBeginning)
{
    _thread threads;
    trace_capture traces;
    threads.clear_threads();
    // With no task listed, even the closing "end" line is absent.
    EXPECT_EQ(traces.texts(), std::vector<std::string>{"_thread::clear_threads() begin, size = 0\n"});
}

TEST(DedicatedThread, ClearedThreadTakesNewTasks)
{
    _thread threads;
    counting first;
    counting second;
    EXPECT_NE(threads.create_thread(first), 0);
    threads.clear_threads();
    EXPECT_NE(threads.create_thread(second), 0);
    EXPECT_TRUE(eventually([&] { return second.calls->load() > 0; }));
}

}  // namespace
