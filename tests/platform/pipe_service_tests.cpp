// The POSIX backend serves its instances from one thread per process, which
// must exist only while the process holds an instance. Win32 needs no such
// thread, so there the test has nothing to show.
#include "platform/platform.h"
#include "support/unique_name.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#if !defined(_WIN32)
#include <dirent.h>
#endif

namespace {

using namespace vo::platform;

#if !defined(_WIN32)

int thread_count()
{
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks))
            count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

// The thread count reaches `expected` within a generous deadline.
bool thread_count_becomes(int expected)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (thread_count() != expected) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

#endif

TEST(PipeService, RunsOnlyWhileTheProcessHoldsAnInstance)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Win32 pipes need no service thread of the process";
#else
    // Sanitizer runtimes start a thread of their own with the first thread
    // of the process; let that happen before counting.
    std::thread([] {}).join();
    const int before = thread_count();
    const std::string first = vo::test::pipe_path(vo::test::unique_pipe_name("first"));
    const std::string second = vo::test::pipe_path(vo::test::unique_pipe_name("second"));

    const handle a = create_pipe_instance(first.c_str(), pipe_instance_kind::first);
    ASSERT_TRUE(is_valid(a));
    EXPECT_TRUE(thread_count_becomes(before + 1));

    const handle b = create_pipe_instance(second.c_str(), pipe_instance_kind::first);
    ASSERT_TRUE(is_valid(b));
    EXPECT_EQ(thread_count(), before + 1) << "one thread serves every instance";

    ASSERT_TRUE(close_handle(a));
    EXPECT_EQ(thread_count(), before + 1) << "an instance is still open";

    ASSERT_TRUE(close_handle(b));
    EXPECT_TRUE(thread_count_becomes(before)) << "the last close ends the thread";

    // A new first instance starts it again, and it serves.
    const handle again = create_pipe_instance(first.c_str(), pipe_instance_kind::first);
    ASSERT_TRUE(is_valid(again));
    const handle client = open_pipe(first.c_str());
    EXPECT_TRUE(is_valid(client)) << last_error();
    close_handle(client);
    close_handle(again);
    EXPECT_TRUE(thread_count_becomes(before));
#endif
}

}  // namespace
