#include "platform/platform.h"

#include "support/eventually.h"
#include "support/watched_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace vo::platform {
namespace {

using vo::test::eventually_set;
using vo::test::stays_unset;
using vo::test::watched_thread;

// An event shared with the threads of a test, so that a thread stuck in a
// broken wait never outlives what it uses.
struct shared_event {
    shared_event() { initialize_wake_event(event); }
    ~shared_event() { delete_wake_event(event); }
    shared_event(const shared_event&) = delete;
    shared_event& operator=(const shared_event&) = delete;

    wake_event event;
    std::atomic<bool> waiting{false};
    std::atomic<bool> woken{false};
};

TEST(WakeEventTest, AWaitWithoutASignalRunsOutOfTime)
{
    shared_event shared;
    EXPECT_FALSE(wait_wake_event(shared.event, 20));
}

TEST(WakeEventTest, ASignalGivenBeforeTheWaitIsKeptForItAndResetByIt)
{
    shared_event shared;
    signal_wake_event(shared.event);
    signal_wake_event(shared.event);
    EXPECT_TRUE(wait_wake_event(shared.event, 10'000));
    // The two signals were one: the wait took it.
    EXPECT_FALSE(wait_wake_event(shared.event, 20));
}

TEST(WakeEventTest, ASignalFromAnotherThreadEndsAWait)
{
    const auto shared = std::make_shared<shared_event>();
    std::atomic<bool> signalled_result{false};
    {
        const watched_thread waiter([shared, &signalled_result] {
            shared->waiting.store(true);
            // Long enough that only the signal can end it within the deadline.
            signalled_result.store(wait_wake_event(shared->event, 60'000));
            shared->woken.store(true);
        });
        ASSERT_TRUE(eventually_set(shared->waiting));
        signal_wake_event(shared->event);
        EXPECT_TRUE(eventually_set(shared->woken));
    }
    EXPECT_TRUE(signalled_result.load());
}

TEST(WakeEventTest, AWaitIsNotEndedWithoutASignal)
{
    const auto shared = std::make_shared<shared_event>();
    const watched_thread waiter([shared] {
        shared->waiting.store(true);
        wait_wake_event(shared->event, 60'000);
        shared->woken.store(true);
    });
    ASSERT_TRUE(eventually_set(shared->waiting));
    EXPECT_TRUE(stays_unset(shared->woken));
    signal_wake_event(shared->event);
    EXPECT_TRUE(eventually_set(shared->woken));
}

}  // namespace
}  // namespace vo::platform
