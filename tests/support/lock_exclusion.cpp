#include "support/lock_exclusion.h"

#include "platform/hold_points.h"
#include "support/eventually.h"
#include "support/watched_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace vo::test {

void expect_second_thread_kept_out_while_held(std::function<void()> lock, std::function<void()> unlock)
{
    namespace holds = vo::platform::hold_points;
    struct progress {
        std::atomic<bool> first_holds{false};
        std::atomic<bool> first_may_leave{false};
        std::atomic<bool> first_leaving{false};
        std::atomic<bool> second_inside{false};
        std::atomic<bool> second_inside_while_held{false};
    };
    const auto state = std::make_shared<progress>();

    watched_thread first([state, lock, unlock] {
        lock();
        state->first_holds.store(true);
        eventually_set(state->first_may_leave);
        state->first_leaving.store(true);
        unlock();
    });
    if (!eventually_set(state->first_holds)) {
        ADD_FAILURE() << "the first thread never got the lock";
        state->first_may_leave.store(true);
        return;
    }

    const auto contended_before = holds::passes(holds::point::section_contended);
    watched_thread second([state, lock, unlock] {
        lock();
        // Let in before the first thread let go: the two hold it at once.
        if (!state->first_leaving.load())
            state->second_inside_while_held.store(true);
        state->second_inside.store(true);
        unlock();
    });
    // Once past the point the second thread is on its way to wait, so that a
    // lock that lets it in shows here, not after a guess at how long to look.
    EXPECT_TRUE(eventually([&] { return holds::passes(holds::point::section_contended) > contended_before; }))
        << "the second thread did not find the lock taken";
    EXPECT_FALSE(state->second_inside.load()) << "the second thread got in while the first holds the lock";

    state->first_may_leave.store(true);
    EXPECT_TRUE(eventually_set(state->second_inside)) << "the second thread was kept out after the first left";
    EXPECT_FALSE(state->second_inside_while_held.load()) << "the second thread got in before the first let go";
}

}  // namespace vo::test
