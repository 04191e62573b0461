#include "threads/critical_lock.h"

#include "threads/noncopyable.h"
#include "threads/superlock.h"

#include "support/eventually.h"
#include "support/watched_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace {

using vo::test::eventually_set;
using vo::test::stays_unset;
using vo::test::watched_thread;
using vo::threads::critical_lock;
using vo::threads::detail::superlock;

// Copies are refused when the program is built. The ordinary class shows that
// the traits do tell a copyable class apart.
struct ordinary {};
struct derived_from_noncopyable : vo::noncopyable {};

template <typename T>
constexpr bool copyable = std::is_copy_constructible_v<T> || std::is_copy_assignable_v<T>;

static_assert(copyable<ordinary>);
static_assert(!copyable<derived_from_noncopyable>);
static_assert(!copyable<superlock>);
static_assert(!copyable<critical_lock>);

// Each test shares its lock and flags with its threads, so that a thread left
// blocked by a broken lock never touches freed memory.
TEST(CriticalLockTest, TwoThreadsNeverRunTheirGuardedStepsTogether)
{
    struct counters {
        critical_lock lock;
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        long unguarded_total = 0;  // changed only under the lock
    };
    auto shared = std::make_shared<counters>();
    constexpr int rounds = 20'000;

    auto guarded_steps = [shared] {
        superlock& lock = shared->lock;
        for (int i = 0; i < rounds; ++i) {
            lock.lock();
            if (shared->inside.fetch_add(1) != 0)
                shared->overlaps.fetch_add(1);
            // A read, a pause and a write: another thread let in between
            // them would lose an increment.
            const long before = shared->unguarded_total;
            if (i % 64 == 0)
                std::this_thread::yield();
            shared->unguarded_total = before + 1;
            shared->inside.fetch_sub(1);
            lock.unlock();
        }
    };
    {
        watched_thread first(guarded_steps);
        watched_thread second(guarded_steps);
    }
    superlock& lock = shared->lock;
    lock.lock();
    EXPECT_EQ(shared->overlaps.load(), 0);
    EXPECT_EQ(shared->unguarded_total, 2L * rounds);
    lock.unlock();
}

TEST(CriticalLockTest, TheOwnerEntersTwiceAndKeepsOthersOutUntilItsSecondUnlock)
{
    struct flags {
        critical_lock lock;
        std::atomic<bool> held_twice{false};
        std::atomic<bool> release_once{false};
        std::atomic<bool> released_once{false};
        std::atomic<bool> release_again{false};
        std::atomic<bool> contender_waiting{false};
        std::atomic<bool> contender_entered{false};
    };
    auto shared = std::make_shared<flags>();

    // The owner runs on its own thread, so that a lock that blocks its own
    // owner shows as a missed deadline.
    watched_thread owner([shared] {
        superlock& lock = shared->lock;
        lock.lock();
        lock.lock();
        shared->held_twice.store(true);
        if (!eventually_set(shared->release_once))
            return;  // the test has failed already; the lock stays held
        lock.unlock();
        shared->released_once.store(true);
        if (!eventually_set(shared->release_again))
            return;
        lock.unlock();
    });
    ASSERT_TRUE(eventually_set(shared->held_twice)) << "the owner blocked itself on its second lock";

    watched_thread contender([shared] {
        superlock& lock = shared->lock;
        shared->contender_waiting.store(true);
        lock.lock();
        shared->contender_entered.store(true);
        lock.unlock();
    });
    ASSERT_TRUE(eventually_set(shared->contender_waiting));
    EXPECT_TRUE(stays_unset(shared->contender_entered)) << "let in while the owner holds the lock twice";

    shared->release_once.store(true);
    ASSERT_TRUE(eventually_set(shared->released_once));
    EXPECT_TRUE(stays_unset(shared->contender_entered)) << "let in after the owner's first unlock";

    shared->release_again.store(true);
    EXPECT_TRUE(eventually_set(shared->contender_entered)) << "kept out after the owner's second unlock";
}

}  // namespace
