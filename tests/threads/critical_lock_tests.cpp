#include "threads/critical_lock.h"

#include "threads/noncopyable.h"
#include "threads/superlock.h"

#include "support/eventually.h"
#include "support/lock_exclusion.h"
#include "support/watched_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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
    const auto shared = std::make_shared<critical_lock>();
    vo::test::expect_second_thread_kept_out_while_held([shared] { static_cast<superlock&>(*shared).lock(); },
                                                       [shared] { static_cast<superlock&>(*shared).unlock(); });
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
