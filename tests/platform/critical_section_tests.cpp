#include "platform/platform.h"

#include "support/eventually.h"
#include "support/lock_exclusion.h"
#include "support/watched_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace vo::platform {
namespace {

using namespace std::chrono_literals;
using vo::test::watched_thread;
using vo::test::eventually_set;
using vo::test::stays_unset;

// A section and the flags around it, shared with the threads of a test so
// that a thread stuck in a broken section never outlives what it uses.
struct shared_section {
    shared_section() { initialize_critical_section(section); }
    ~shared_section() { delete_critical_section(section); }
    shared_section(const shared_section&) = delete;
    shared_section& operator=(const shared_section&) = delete;

    critical_section section;
    std::atomic<int> step{0};  // how far the test has let a thread go
    std::atomic<bool> waiting{false};
    std::atomic<bool> entered{false};
};

TEST(CriticalSectionTest, TwoThreadsNeverRunTheirGuardedStepsAtOnce)
{
    const auto state = std::make_shared<shared_section>();
    vo::test::expect_second_thread_kept_out_while_held([state] { enter_critical_section(state->section); },
                                                       [state] { leave_critical_section(state->section); });
}

TEST(CriticalSectionTest, OwnerThatEnteredTwiceKeepsOthersOutUntilItsSecondLeave)
{
    struct reentered : shared_section {
        std::atomic<bool> entered_twice{false};
        std::atomic<bool> left_once{false};
        std::atomic<bool> left_twice{false};
    };
    const auto state = std::make_shared<reentered>();
    // The owner is a thread of its own, so that a section that is not
    // re-entrant blocks that thread and not the test.
    watched_thread owner([state] {
        const auto wait_for_step = [&](int step) {
            while (state->step.load() < step)
                std::this_thread::sleep_for(1ms);
        };
        enter_critical_section(state->section);
        enter_critical_section(state->section);
        state->entered_twice.store(true);
        wait_for_step(1);
        leave_critical_section(state->section);
        state->left_once.store(true);
        wait_for_step(2);
        leave_critical_section(state->section);
        state->left_twice.store(true);
    });
    if (!eventually_set(state->entered_twice)) {
        state->step.store(2);
        FAIL() << "the owner could not enter its section a second time";
    }
    watched_thread other([state] {
        state->waiting.store(true);
        enter_critical_section(state->section);
        state->entered.store(true);
        leave_critical_section(state->section);
    });
    EXPECT_TRUE(eventually_set(state->waiting));
    EXPECT_TRUE(stays_unset(state->entered)) << "let in while the owner held the section twice";
    state->step.store(1);
    EXPECT_TRUE(eventually_set(state->left_once));
    EXPECT_TRUE(stays_unset(state->entered)) << "let in after the owner's first leave";
    state->step.store(2);
    EXPECT_TRUE(eventually_set(state->left_twice));
    EXPECT_TRUE(eventually_set(state->entered)) << "not let in after the owner's second leave";
}

// A try enters a free section, or one the caller owns already, and never
// one that another thread owns; it never waits.
TEST(CriticalSectionTest, TryEnterTakesOnlyASectionNoOtherThreadOwns)
{
    const auto state = std::make_shared<shared_section>();
    ASSERT_TRUE(try_enter_critical_section(state->section)) << "a free section";
    EXPECT_TRUE(try_enter_critical_section(state->section)) << "the owner again";
    {
        watched_thread other([state] {
            state->entered.store(try_enter_critical_section(state->section));
            state->step.store(1);
        });
    }
    ASSERT_EQ(state->step.load(), 1) << "the other thread's try did not return";
    EXPECT_FALSE(state->entered.load()) << "let in while another thread owns the section";
    leave_critical_section(state->section);
    leave_critical_section(state->section);
    watched_thread after([state] {
        state->entered.store(try_enter_critical_section(state->section));
        if (state->entered.load())
            leave_critical_section(state->section);
    });
    EXPECT_TRUE(eventually_set(state->entered)) << "kept out once the owner has left";
}

}  // namespace
}  // namespace vo::platform
