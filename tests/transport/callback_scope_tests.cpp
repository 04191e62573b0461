// Which threads run a callback, and what a forked child makes of the scopes
// of the parent's threads.
#include "support/eventually.h"
#include "transport/callback_scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#if !defined(_WIN32)
#include "support/forked_child.h"

#include <unistd.h>
#endif

namespace {

using namespace std::chrono_literals;

TEST(CallbackScope, MarksOnlyTheThreadThatRunsIt)
{
    EXPECT_FALSE(vo::inside_callback());
    std::atomic<bool> seen_inside{false};
    std::atomic<bool> release{false};
    std::thread running([&] {
        const vo::callback_scope scope;
        seen_inside = vo::inside_callback();
        while (!release.load())
            std::this_thread::sleep_for(1ms);
    });
    EXPECT_TRUE(vo::test::eventually_set(seen_inside));
    EXPECT_FALSE(vo::inside_callback()) << "another thread's scope";
    {
        const vo::callback_scope outer;
        {
            const vo::callback_scope nested;
            EXPECT_TRUE(vo::inside_callback());
        }
        EXPECT_TRUE(vo::inside_callback()) << "the outer scope still runs";
    }
    EXPECT_FALSE(vo::inside_callback());
    release = true;
    running.join();
}

#if !defined(_WIN32)

// What the child's own threads do to the stacks of the parent's threads,
// which the child's thread library hands them: their frames overwrite what
// lay there.
__attribute__((no_sanitize("address", "thread"))) void overwrite_as_a_new_thread_would(void* object,
                                                                                      std::size_t size)
{
    auto* bytes = static_cast<volatile unsigned char*>(object);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = 0xA5;
}

// Forks while the calling thread runs a callback of its own. The child
// overwrites the scope of the parent's other thread, ends the forking
// thread's scope, and exits 0 if it then counts as running no callback and a
// scope of its own still counts. Gives the child's pid.
pid_t fork_inside_a_scope(vo::callback_scope* others)
{
    pid_t child = -1;
    {
        const vo::callback_scope forking;
        child = fork();
        if (child == 0)
            overwrite_as_a_new_thread_would(others, sizeof *others);
    }
    if (child != 0)
        return child;
    const bool inside = vo::inside_callback();
    {
        const vo::callback_scope own;
        if (!vo::inside_callback())
            _exit(3);
    }
    _exit(inside || vo::inside_callback() ? 2 : 0);
}


// The child has none of the parent's threads, and the memory of their
// stacks becomes its new threads' stacks: a list that still led there would
// be followed into whatever those threads wrote.
TEST(CallbackScopeAfterFork, TheChildForgetsTheScopesOfTheParentsThreads)
{
    std::atomic<vo::callback_scope*> others{nullptr};
    std::atomic<bool> release{false};
    std::thread running([&] {
        vo::callback_scope scope;
        others = &scope;
        while (!release.load())
            std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(vo::test::eventually([&] { return others.load() != nullptr; }));
    const pid_t child = fork_inside_a_scope(others.load());
    ASSERT_GT(child, 0);
    EXPECT_EQ(vo::test::forked_child_status(child), 0) << "-1: the child crashed; 2: it still counted as inside a callback; "
                                           "3: its own scope did not count";
    EXPECT_FALSE(vo::inside_callback()) << "the parent's scope ended";
    release = true;
    running.join();
}

#endif

}  // namespace
