#include "platform/fault_injection.h"
#include "platform/hold_points.h"
#include "platform/platform.h"
#include "support/eventually.h"
#include "support/unique_name.h"
#include "support/unread_stdout.h"
#include "support/watched_thread.h"
#include "threads/pool.h"
#include "threads/pool_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif


namespace {

using namespace std::chrono_literals;
using vo::test::eventually;
namespace injection = vo::platform::fault_injection;
namespace holds = vo::platform::hold_points;

// What a temporary working thread prints as it ends.
const std::string exit_line = "pool _m_temporary_working_thread exit normally";

// Sends standard output to a file for as long as it lives, so that the end
// lines of temporary working threads can be counted while they still come
// in. The other lines (gtest's failure reports among them) are passed on to
// the real standard output at the end.
class stdout_lines {
public:
    stdout_lines()
    {
        std::string name = vo::test::unique_pipe_name("stdout.txt");
        std::replace(name.begin(), name.end(), '/', '_');
        m_path = (std::filesystem::temp_directory_path() / name).string();
        std::fflush(stdout);
        m_saved = dup(fileno(stdout));
        FILE* file = std::fopen(m_path.c_str(), "w");
        if (file == nullptr) {
            ADD_FAILURE() << "cannot create " << m_path;
            return;
        }
        dup2(fileno(file), fileno(stdout));
        std::fclose(file);
    }

    ~stdout_lines()
    {
        const std::vector<std::string> written = lines();
        dup2(m_saved, fileno(stdout));
        close(m_saved);
        for (const std::string& line : written)
            if (line != exit_line)
                std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        std::remove(m_path.c_str());
    }

    stdout_lines(const stdout_lines&) = delete;
    stdout_lines& operator=(const stdout_lines&) = delete;

    // The number of end lines of temporary working threads so far.
    std::size_t exits() const
    {
        const std::vector<std::string> written = lines();
        return static_cast<std::size_t>(std::count(written.begin(), written.end(), exit_line));
    }

private:
    std::vector<std::string> lines() const
    {
        std::fflush(stdout);
        std::ifstream in(m_path);
        std::vector<std::string> read;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            read.push_back(line);
        }
        return read;
    }

    std::string m_path;
    int m_saved = -1;
};

// What the tasks of one test report: which task started on which thread, and
// how many came to their end. Tasks share it, so that a task still running
// after a failed test never touches freed memory.
struct board {
    struct start {
        int tag;
        std::uint32_t thread;
    };

    void record(int tag)
    {
        std::lock_guard lock(mutex);
        starts.push_back({tag, vo::platform::current_thread_id()});
    }

    std::size_t started() const
    {
        std::lock_guard lock(mutex);
        return starts.size();
    }

    std::vector<int> tags() const
    {
        std::lock_guard lock(mutex);
        std::vector<int> in_order;
        for (const start& each : starts)
            in_order.push_back(each.tag);
        return in_order;
    }

    // The thread that ran the task with `tag`; 0 while it has not started.
    std::uint32_t thread_of(int tag) const
    {
        std::lock_guard lock(mutex);
        for (const start& each : starts)
            if (each.tag == tag)
                return each.thread;
        return 0;
    }

    mutable std::mutex mutex;
    std::vector<start> starts;
    std::atomic<std::size_t> returned{0};
};

struct gate {
    std::atomic<bool> open{false};
};

// The item that the tests push: records its start, waits at its gate if it
// has one (a minute at most, so that a failed test cannot hang the pool's
// destruction), counts its return and throws then if asked to.
struct probe {
    std::shared_ptr<board> log;
    int tag = 0;
    std::shared_ptr<gate> wait_at;
    bool throws = false;

    void operator()() const
    {
        log->record(tag);
        if (wait_at != nullptr) {
            const auto until = std::chrono::steady_clock::now() + 60s;
            while (!wait_at->open && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(1ms);
        }
        ++log->returned;
        if (throws)
            throw std::runtime_error("a failing task");
    }
};

// Tasks pushed and held at their own gates until the test lets them go.
struct held_tasks {
    std::vector<std::shared_ptr<gate>> gates;
    std::vector<std::uint32_t> threads;  // in push order

    std::set<std::uint32_t> distinct_threads() const { return {threads.begin(), threads.end()}; }
    void release(std::size_t which) { gates.at(which)->open = true; }
    void release_all()
    {
        for (const auto& each : gates)
            each->open = true;
    }
};

class Pool : public testing::Test {
protected:
    void TearDown() override
    {
        injection::clear();
        holds::release_all();
        for (const auto& each : m_gates)
            each->open = true;
        // The destruction waits for the running tasks, which the open gates
        // let end; a pool that never ends its shutdown is left behind.
        if (tasks != nullptr) {
            EXPECT_GE(destroy_pool(), 0) << "the pool's destruction ended";
        }
    }

    std::shared_ptr<gate> new_gate() { return m_gates.emplace_back(std::make_shared<gate>()); }

    void push(int tag, std::shared_ptr<gate> wait_at = nullptr, bool throws = false)
    {
        tasks->push(probe{log, tag, std::move(wait_at), throws});
    }

    // Pushes `count` tasks tagged from `first_tag` on, each held at a gate of
    // its own, and waits until all of them run at the same time.
    held_tasks hold(std::size_t count, int first_tag, bool throws = false)
    {
        held_tasks held;
        const std::size_t target = log->started() + count;
        for (std::size_t i = 0; i < count; ++i) {
            held.gates.push_back(new_gate());
            push(first_tag + static_cast<int>(i), held.gates.back(), throws);
        }
        EXPECT_TRUE(started(target)) << "the held tasks run at the same time";
        for (std::size_t i = 0; i < count; ++i)
            held.threads.push_back(log->thread_of(first_tag + static_cast<int>(i)));
        return held;
    }

    bool started(std::size_t count) const
    {
        return eventually([&] { return log->started() >= count; });
    }

    // No task beyond the first `count` starts for a while.
    bool no_start_beyond(std::size_t count) const
    {
        return !eventually([&] { return log->started() > count; }, 300ms);
    }

    bool exits_stay(std::size_t count) const
    {
        return !eventually([&] { return out.exits() != count; }, 300ms);
    }

    bool exits_reach(std::size_t count) const
    {
        return eventually([&] { return out.exits() >= count; }) && exits_stay(count);
    }

    // Waits until every task that started has returned, every worker has
    // suspended itself again and no temporary working thread is left: the
    // pushes that follow expect every worker to be idle and to take their
    // tasks.
    void let_workers_park() const
    {
        EXPECT_TRUE(eventually([&] { return log->returned.load() == log->started(); }));
        EXPECT_TRUE(eventually([&] { return vo::threads::pool_probe::at_rest(*tasks); }))
            << "every worker parked and every temporary working thread gone";
    }

    // Lets `workers` go; once they have parked, four held tasks run on the
    // same four threads: no worker was lost on the way.
    void expect_no_worker_lost(held_tasks& workers)
    {
        workers.release_all();
        let_workers_park();
        held_tasks again = hold(4, 200);
        EXPECT_EQ(again.distinct_threads(), workers.distinct_threads()) << "no worker was lost";
    }

    // Replaces the pool with one built while thread creation fails `count`
    // times.
    void rebuild_pool_failing_creations(std::uint32_t count)
    {
        tasks.reset();
        injection::fail(injection::operation::thread_creation, count);
        tasks = std::make_shared<vo::threads::pool>();
        injection::clear();
    }

    // Shuts the pool down and destroys it on another thread; the milliseconds
    // that it took, -1 if it did not end within the deadline.
    long destroy_pool()
    {
        auto milliseconds = std::make_shared<std::atomic<long>>(-1);
        {
            vo::test::watched_thread closer([owned = std::move(tasks), milliseconds]() mutable {
                const auto begin = std::chrono::steady_clock::now();
                owned->shutdown();
                owned.reset();
                *milliseconds = static_cast<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin)
                        .count());
            });
        }
        return milliseconds->load();
    }

    // After the pool's destruction: waits until no more end lines come in,
    // where a test cannot know how many temporary working threads it caused,
    // so that no late line reaches the next test.
    void let_temporary_threads_finish() const
    {
        while (!exits_stay(out.exits())) {
        }
    }

    stdout_lines out;  // outlives the pool, whose threads print
    std::shared_ptr<board> log = std::make_shared<board>();
    std::shared_ptr<vo::threads::pool> tasks = std::make_shared<vo::threads::pool>();

private:
    std::vector<std::shared_ptr<gate>> m_gates;
};

// --- Workers ---------------------------------------------------------------

TEST_F(Pool, NewPoolRunsFourTasksAtOnceOnFourWorkersAndWakesThemAgainForLaterPushes)
{
    held_tasks first = hold(4, 1);
    const std::set<std::uint32_t> workers = first.distinct_threads();
    EXPECT_EQ(workers.size(), 4u) << "four threads";
    EXPECT_FALSE(workers.contains(vo::platform::current_thread_id())) << "none of them the pushing thread";
    EXPECT_TRUE(exits_stay(0)) << "no temporary working thread";
    first.release_all();
    let_workers_park();

    push(10);
    ASSERT_TRUE(started(5));
    EXPECT_TRUE(workers.contains(log->thread_of(10))) << "an idle worker was woken";
    EXPECT_TRUE(exits_stay(0));
    let_workers_park();

    held_tasks again = hold(4, 20);
    EXPECT_EQ(again.distinct_threads(), workers) << "all four parked again";
    EXPECT_TRUE(exits_stay(0));
}

// With every worker busy, pushed tasks wait in the queue while no thread can
// be created for them, and the first worker to come back takes them in the
// order of their pushes.
TEST_F(Pool, QueuedTasksAreTakenFirstInFirstOut)
{
    held_tasks workers = hold(4, 100);
    injection::fail(injection::operation::thread_creation, injection::forever);
    const std::vector<int> pushed = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int tag : pushed)
        push(tag);
    injection::clear();
    EXPECT_TRUE(no_start_beyond(4)) << "no thread could take them";

    workers.release(2);
    ASSERT_TRUE(started(4 + pushed.size()));
    const std::vector<int> tags = log->tags();
    EXPECT_EQ(std::vector<int>(tags.begin() + 4, tags.end()), pushed);
    for (int tag : pushed)
        EXPECT_EQ(log->thread_of(tag), workers.threads[2]) << "all on the released worker, tag " << tag;
    EXPECT_TRUE(exits_stay(0)) << "a temporary working thread that was not created prints nothing";
}

// --- Temporary working threads ---------------------------------------------

TEST_F(Pool, FifthPushWithFourWorkersBusyRunsOnATemporaryThreadThatEnds)
{
    held_tasks workers = hold(4, 100);
    push(1);
    ASSERT_TRUE(started(5));
    EXPECT_FALSE(workers.distinct_threads().contains(log->thread_of(1)));
    EXPECT_TRUE(exits_reach(1)) << "one temporary working thread, ended";
    workers.release_all();
    let_workers_park();

    held_tasks again = hold(4, 200);
    EXPECT_EQ(again.distinct_threads(), workers.distinct_threads()) << "the workers are still the four";
    EXPECT_TRUE(exits_stay(1));
}

TEST_F(Pool, TenPushesWithAllWorkersBusyRunOnTenTemporaryThreadsAtOnce)
{
    held_tasks workers = hold(4, 100);
    held_tasks temporaries = hold(10, 1);
    EXPECT_EQ(temporaries.distinct_threads().size(), 10u);
    for (std::uint32_t thread : temporaries.threads)
        EXPECT_FALSE(workers.distinct_threads().contains(thread));
    EXPECT_TRUE(exits_stay(0)) << "each prints only as it ends";
    temporaries.release_all();
    EXPECT_TRUE(exits_reach(10));
}

// A temporary working thread takes the task at the front of the queue, which
// need not be the one whose push started it, and never a second one.
TEST_F(Pool, TemporaryThreadRunsOnlyTheFrontTask)
{
    held_tasks workers = hold(4, 100);
    injection::fail(injection::operation::thread_creation, 1);
    push(1);  // no thread for it: it stays queued
    EXPECT_TRUE(no_start_beyond(4));
    push(2);
    ASSERT_TRUE(started(5));
    EXPECT_EQ(log->tags().back(), 1);
    EXPECT_TRUE(exits_reach(1));
    EXPECT_TRUE(no_start_beyond(5)) << "the second task waits for a worker";

    workers.release(0);
    ASSERT_TRUE(started(6));
    EXPECT_EQ(log->thread_of(2), workers.threads[0]);
    EXPECT_TRUE(exits_stay(1));
}

// --- Parking and waking --------------------------------------------------------

// A push can choose a worker that has marked itself idle but has not
// suspended itself yet; its resume then changes nothing, and the push has to
// try again (100 ms a time) until the worker's own suspension has happened.
// A push that gave up there would leave its task queued with nobody to run
// it. The fourth worker is held in that state while three stay busy, so the
// push meets it every time; once the worker goes on, it is the one that runs
// the task, and no temporary working thread is started.
TEST_F(Pool, PushThatMeetsAWorkerAboutToSuspendItselfIsNotLost)
{
    held_tasks workers = hold(4, 100);
    holds::hold(holds::point::worker_parking);
    workers.release(3);
    ASSERT_TRUE(eventually([] { return holds::waiting(holds::point::worker_parking) == 1; }))
        << "the released worker marked itself idle";

    const std::uint64_t retries_before = holds::passes(holds::point::wake_found_running);
    auto pushed = std::make_shared<std::atomic<bool>>(false);
    {
        vo::test::watched_thread pusher([owned = tasks, log = log, pushed] {
            owned->push(probe{log, 1, nullptr, false});
            *pushed = true;
        });
        EXPECT_TRUE(eventually([&] { return holds::passes(holds::point::wake_found_running) > retries_before; }))
            << "the push found the worker not suspended yet";
        EXPECT_FALSE(pushed->load()) << "and waits for its suspension";
        EXPECT_EQ(log->thread_of(1), 0u) << "nothing else took the task";
        holds::release(holds::point::worker_parking);
    }
    EXPECT_TRUE(pushed->load());
    ASSERT_TRUE(started(5)) << "the task ran";
    EXPECT_EQ(log->thread_of(1), workers.threads[3]) << "on the worker that the push chose";
    EXPECT_TRUE(exits_stay(0)) << "no temporary working thread";

    expect_no_worker_lost(workers);
}

// A worker that has run its task is on its way back to the queue, and a
// push made meanwhile is that worker's to run: counting it busy would start
// a temporary working thread for every push that follows the end of a task
// at once (as a receive loop does that waits for a delivery to finish). The
// fourth worker is held between its task and the queue while three stay
// busy. Only one push waits for each returning worker: the second one, which
// that worker would reach only after running the first, gets a temporary
// working thread at once, as when every worker is busy.
TEST_F(Pool, PushesWhileAWorkerReturnsFromItsTaskWaitForItOneEach)
{
    held_tasks workers = hold(4, 100);
    holds::hold(holds::point::worker_returning);
    workers.release(3);
    ASSERT_TRUE(eventually([] { return holds::waiting(holds::point::worker_returning) == 1; }))
        << "the released worker is on its way back";

    push(1);
    EXPECT_TRUE(no_start_beyond(4)) << "the task waits for the returning worker";
    EXPECT_TRUE(exits_stay(0)) << "no temporary working thread";
    push(2);
    EXPECT_TRUE(started(5)) << "a second push does not wait for that worker";
    EXPECT_TRUE(exits_reach(1)) << "it ran on one temporary working thread";
    EXPECT_EQ(log->thread_of(2), 0u) << "the temporary thread took the front task";

    holds::release(holds::point::worker_returning);
    ASSERT_TRUE(started(6)) << "both tasks ran";
    EXPECT_EQ(log->thread_of(2), workers.threads[3]) << "the returning worker ran the other";
    EXPECT_TRUE(exits_stay(1));

    expect_no_worker_lost(workers);
}

// A worker woken for a push is on its way to the queue as well until it has
// taken a task. Here the fourth worker is woken for one task and held before
// it takes it, and the first comes back from its task meanwhile: the next
// push finds two workers on their way for its two queued tasks, and starts no
// temporary working thread.
TEST_F(Pool, WokenAndReturningWorkersTakeTheTasksQueuedBeforeThemWithoutATemporaryThread)
{
    held_tasks workers = hold(4, 100);
    workers.release(3);
    EXPECT_TRUE(eventually([&] { return vo::threads::pool_probe::parked_workers(*tasks) == 1; }))
        << "the fourth worker parked";
    holds::hold(holds::point::worker_woken);
    push(1);
    ASSERT_TRUE(eventually([] { return holds::waiting(holds::point::worker_woken) == 1; }))
        << "the push woke the parked worker";
    holds::hold(holds::point::worker_returning);
    workers.release(0);
    ASSERT_TRUE(eventually([] { return holds::waiting(holds::point::worker_returning) == 1; }))
        << "the first worker is on its way back";

    push(2);
    EXPECT_TRUE(no_start_beyond(4)) << "both tasks wait for the two workers on their way";
    holds::release(holds::point::worker_woken);
    holds::release(holds::point::worker_returning);
    ASSERT_TRUE(started(6)) << "both tasks ran";
    // Which of the two runs which task is the scheduler's choice.
    for (const int tag : {1, 2})
        EXPECT_TRUE(workers.distinct_threads().contains(log->thread_of(tag))) << "task " << tag << " ran on a worker";
    EXPECT_TRUE(exits_stay(0)) << "no temporary working thread";

    workers.release_all();
    let_workers_park();
}

// Pushes in quick succession wake several workers, and a worker that comes
// back from its task takes the next one from the queue itself, so a worker
// woken for a task often finds the queue empty. Such a worker parks again:
// every task runs, and afterwards all four workers are idle and wake for new
// pushes.
TEST_F(Pool, WorkersThatFindTheQueueEmptyWhenWokenParkAgain)
{
    held_tasks first = hold(4, 10'000);
    first.release_all();
    let_workers_park();

    int tag = 0;
    for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 4; ++i)
            push(++tag);
        ASSERT_TRUE(eventually([&] { return log->returned.load() == 4u + tag; })) << "round " << round;
    }
    let_workers_park();
    held_tasks again = hold(4, 20'000);
    EXPECT_EQ(again.distinct_threads(), first.distinct_threads()) << "all four parked and woke again";
    again.release_all();
    EXPECT_GE(destroy_pool(), 0);
    let_temporary_threads_finish();
}

// --- Workers that cannot be created --------------------------------------------

// Each push finds no worker and no temporary working thread can be created,
// so both tasks stay queued until the pool is destroyed, which destroys them
// without running them and does not wait for workers that never started.
TEST_F(Pool, PoolWithoutThreadsIsDestroyedAtOnceWithItsQueuedTasksUnrun)
{
    rebuild_pool_failing_creations(injection::forever);
    injection::fail(injection::operation::thread_creation, injection::forever);  // and for the pushes
    push(1);
    push(2);
    EXPECT_TRUE(no_start_beyond(0));
    EXPECT_EQ(log.use_count(), 3) << "both tasks are queued, holding their copies";

    const long milliseconds = destroy_pool();
    EXPECT_GE(milliseconds, 0) << "the destruction ended";
    EXPECT_LT(milliseconds, 5000);
    EXPECT_EQ(log.use_count(), 1) << "the queued tasks were destroyed";
    EXPECT_EQ(log->started(), 0u) << "without running";
    EXPECT_TRUE(exits_stay(0));
}

// The first push removes the four failed records and finds no worker; the
// next finds the list empty, adds five workers that its own scan does not
// visit, and sends its task to a temporary working thread as well.
TEST_F(Pool, PoolThatLostEveryWorkerAddsFiveWhileTheTaskStillGoesToATemporaryThread)
{
    rebuild_pool_failing_creations(injection::forever);
    push(1);
    ASSERT_TRUE(started(1));
    EXPECT_TRUE(exits_reach(1));
    push(2);
    ASSERT_TRUE(started(2));
    EXPECT_TRUE(exits_reach(2));

    held_tasks workers = hold(5, 10);
    EXPECT_EQ(workers.distinct_threads().size(), 5u);
    push(3);
    ASSERT_TRUE(started(8));
    EXPECT_FALSE(workers.distinct_threads().contains(log->thread_of(3)));
    EXPECT_TRUE(exits_reach(3)) << "no sixth worker";
    workers.release_all();
    let_workers_park();
    EXPECT_TRUE(exits_stay(3)) << "the five held tasks ran on workers";
}

TEST_F(Pool, FailedFirstWorkerIsRemovedAndTheIdleOneAfterItIsWoken)
{
    rebuild_pool_failing_creations(1);
    push(1);
    ASSERT_TRUE(started(1));
    EXPECT_TRUE(exits_stay(0)) << "the push woke a worker";
    let_workers_park();

    held_tasks workers = hold(3, 10);
    EXPECT_EQ(workers.distinct_threads().size(), 3u);
    EXPECT_TRUE(workers.distinct_threads().contains(log->thread_of(1)));
    EXPECT_TRUE(exits_stay(0));
    push(2);
    ASSERT_TRUE(started(5));
    EXPECT_FALSE(workers.distinct_threads().contains(log->thread_of(2)));
    EXPECT_TRUE(exits_reach(1)) << "no fourth worker";
    workers.release_all();
    let_workers_park();
    EXPECT_TRUE(exits_stay(1)) << "the three held tasks ran on workers";
}

// --- Shutdown ----------------------------------------------------------------

TEST_F(Pool, ShutdownRunsTheQueuedTasksWaitsForTheRunningOnesAndTakesNoMore)
{
    held_tasks workers = hold(4, 100);
    injection::fail(injection::operation::thread_creation, injection::forever);
    for (int tag = 1; tag <= 6; ++tag)
        push(tag);  // queued: no thread can be made for them
    injection::clear();

    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto returned_then = std::make_shared<std::atomic<std::size_t>>(0);
    {
        vo::test::watched_thread closer([owned = tasks, log = log, entered, done, returned_then] {
            *entered = true;
            owned->shutdown();
            *returned_then = log->returned.load();
            *done = true;
        });
        EXPECT_TRUE(vo::test::eventually_set(*entered));
        EXPECT_TRUE(vo::test::stays_unset(*done)) << "shutdown waits for the running tasks";
        push(50);  // shutdown has begun
        workers.release_all();
    }
    EXPECT_TRUE(*done);
    EXPECT_EQ(returned_then->load(), 10u) << "every queued task had run when shutdown returned";
    EXPECT_EQ(log->thread_of(50), 0u) << "a push during shutdown queues nothing";

    push(60);
    EXPECT_TRUE(no_start_beyond(10)) << "nor does a push after it";
    EXPECT_TRUE(exits_stay(0)) << "and none starts a thread";
    const long milliseconds = destroy_pool();
    EXPECT_GE(milliseconds, 0);
    EXPECT_LT(milliseconds, 2000) << "a second shutdown and the destruction find nothing to do";
}

// --- Failing tasks -------------------------------------------------------------

TEST_F(Pool, TasksThatThrowAreDestroyedAndTheirThreadsGoOn)
{
    held_tasks on_workers = hold(4, 100, true);
    held_tasks on_temporary = hold(1, 200, true);
    EXPECT_FALSE(on_workers.distinct_threads().contains(on_temporary.threads[0]));
    on_workers.release_all();
    on_temporary.release_all();
    EXPECT_TRUE(exits_reach(1)) << "the temporary working thread ends normally, with its line";
    EXPECT_TRUE(eventually([&] { return log.use_count() == 1; })) << "every task that threw was destroyed";
    let_workers_park();

    held_tasks again = hold(4, 300);
    EXPECT_EQ(again.distinct_threads(), on_workers.distinct_threads()) << "all four workers went on";
    EXPECT_TRUE(exits_stay(1));
}

// --- The end line and a standard output that nobody reads -------------------

struct unread_stdout_case {
    const char* name;
    vo::test::unread_stdout::fill fill;
    bool line_arrives;
};

void PrintTo(const unread_stdout_case& each, std::ostream* out) { *out << each.name; }

class PoolBesideUnreadStdout : public Pool, public testing::WithParamInterface<unread_stdout_case> {};

// A temporary working thread ends with its line whether or not the host's
// standard output takes it: written into a pipe with room, dropped when the
// pipe is full. Its pool's shutdown never waits for the pipe's reader. The
// test's own reports wait until standard output is real again, since one
// written into the full pipe would hold the test itself.
TEST_P(PoolBesideUnreadStdout, TemporaryThreadEndsAndThePoolShutsDownWithoutTheReader)
{
    held_tasks workers = hold(4, 100);
    auto owned = std::move(tasks);
    auto shut_down = std::make_shared<std::atomic<bool>>(false);
    bool ready = false;
    bool temporary_ran = false;
    bool ended_unread = false;
    std::string written;
    std::thread closer;
    {
        vo::test::unread_stdout unread(GetParam().fill);
        ready = unread.ready();
        owned->push(probe{log, 1, nullptr, false});
        temporary_ran = started(5);
        workers.release_all();
        closer = std::thread([owned = std::move(owned), shut_down]() mutable {
            owned->shutdown();
            owned.reset();
            shut_down->store(true);
        });
        ended_unread = vo::test::eventually_set(*shut_down);
        // Reading the pipe lets go of a thread that a blocking write held.
        written = unread.drain();
    }
    const bool ended = vo::test::eventually_set(*shut_down);
    if (ended)
        closer.join();
    else
        closer.detach();
    ASSERT_TRUE(ready) << "standard output was a pipe that nobody read";
    EXPECT_TRUE(temporary_ran) << "the fifth task ran on a temporary working thread";
    EXPECT_TRUE(ended_unread) << "the pool's shutdown waited for the reader of standard output";
    EXPECT_TRUE(ended);
    EXPECT_EQ(written.find(exit_line) != std::string::npos, GetParam().line_arrives) << written;
}

// Wine reports no free write quota for any Windows pipe, so there the line
// goes into none, and the pipe with room is a case of Linux alone.
INSTANTIATE_TEST_SUITE_P(
    Pool, PoolBesideUnreadStdout,
    testing::Values(unread_stdout_case{"full", vo::test::unread_stdout::fill::full, false}
#if !defined(_WIN32)
                    ,
                    unread_stdout_case{"with_room", vo::test::unread_stdout::fill::with_room, true}
#endif
                    ),
    [](const testing::TestParamInfo<unread_stdout_case>& info) { return std::string(info.param.name); });

}  // namespace
