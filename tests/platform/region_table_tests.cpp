// The emulation's table of regions, which every release reads in place of a
// system call: a record is found by its base after any mix of records and
// removals and through every growth of the table, and a forked child can
// record and release regions whatever the parent's threads were doing.
#include "platform/hold_points.h"
#include "platform/platform.h"
#include "platform/posix/region_table.h"
#include "support/eventually.h"
#include "support/forked_child.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace vo::platform::posix {
namespace {

// Bases that no other code of the process records: the pages of an
// inaccessible mapping of the test's own, never touched.
class RegionTableTest : public testing::Test {
protected:
    static constexpr std::size_t pages = 40000;

    void SetUp() override
    {
        void* mapping = mmap(nullptr, pages * page_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(mapping, MAP_FAILED);
        m_pages = static_cast<unsigned char*>(mapping);
    }
    void TearDown() override { munmap(m_pages, pages * page_size); }

    void* base(std::size_t index) const { return m_pages + index * page_size; }
    static std::size_t length_of(std::size_t index) { return (index % 7 + 1) * page_size; }

    unsigned char* m_pages = nullptr;
};

// Neighbouring pages, as mmap hands them out, recorded until the table has
// doubled several times; every other one taken out, then more recorded in
// between, and each record answers with its own length exactly once.
TEST_F(RegionTableTest, EveryRecordIsFoundOnceThroughGrowthAndRemovals)
{
    constexpr std::size_t first_batch = 20000;
    for (std::size_t i = 0; i < first_batch; ++i)
        ASSERT_TRUE(record_region(base(i), length_of(i))) << i;

    std::size_t length = 0;
    std::size_t wrong = 0;
    for (std::size_t i = 1; i < first_batch; i += 2)
        wrong += !take_region(base(i), length) || length != length_of(i);
    EXPECT_EQ(wrong, 0u) << "records not found, or found with another length";
    for (std::size_t i = first_batch; i < pages; ++i)
        ASSERT_TRUE(record_region(base(i), length_of(i))) << i;

    std::size_t missing = 0;
    std::size_t found_again = 0;
    for (std::size_t i = pages; i-- > 0;) {
        const bool kept = i >= first_batch || i % 2 == 0;
        const bool taken = take_region(base(i), length);
        if (kept)
            missing += !taken || length != length_of(i);
        else
            found_again += taken;
    }
    EXPECT_EQ(missing, 0u) << "records lost by the removals or the growth";
    EXPECT_EQ(found_again, 0u) << "records taken out that were found again";
    for (std::size_t i = 0; i < pages; i += 997)
        EXPECT_FALSE(take_region(base(i), length)) << "a record taken twice: " << i;
}

TEST_F(RegionTableTest, AnAddressThatIsNoRecordedBaseFindsNothing)
{
    ASSERT_TRUE(record_region(base(10), 3 * page_size));
    std::size_t length = 0;
    EXPECT_FALSE(take_region(base(11), length)) << "a later page of the region";
    EXPECT_FALSE(take_region(base(9), length)) << "the page before it";
    EXPECT_FALSE(take_region(nullptr, length));
    ASSERT_TRUE(take_region(base(10), length));
    EXPECT_EQ(length, 3 * page_size);
}

// Whether the child of a fork made now can make and release a region and
// the parent's region `inherited`: its exit status, or -1 when it has not
// ended within the deadline (then it is killed).
int child_status_after_fork(void* inherited)
{
    const pid_t child = fork();
    if (child == 0) {
        void* region = allocate_region(page_size);
        const bool released = region != nullptr && release_region(region);
        _exit(released && release_region(inherited) ? 0 : 1);
    }
    if (child < 0)
        return -1;
    return vo::test::forked_child_status(child);
}

// A fork that comes while another thread holds the table's lock, in the
// middle of recording a region, waits for that record: a child forked under
// the lock would find it held by a thread it does not have, and hang at its
// first allocation.
TEST(RegionTableForkTest, AChildForkedWhileARegionIsRecordedAllocatesAndReleases)
{
    namespace holds = vo::platform::hold_points;
    void* inherited = allocate_region(page_size);
    ASSERT_NE(inherited, nullptr);

    holds::hold(holds::point::region_recording);
    std::atomic<void*> recorded{nullptr};
    std::thread recording([&] { recorded = allocate_region(page_size); });
    ASSERT_TRUE(vo::test::eventually([] { return holds::waiting(holds::point::region_recording) == 1; }));

    const std::uint64_t forks_before = holds::passes(holds::point::region_table_forking);
    std::atomic<int> status{-2};
    std::thread forking([&] { status = child_status_after_fork(inherited); });
    const bool fork_waits =
        vo::test::eventually([&] { return holds::passes(holds::point::region_table_forking) > forks_before; });
    holds::release(holds::point::region_recording);
    forking.join();
    recording.join();

    EXPECT_TRUE(fork_waits) << "the fork did not ask for the table's lock";
    EXPECT_EQ(status.load(), 0) << "the child could not allocate or release (-1: it hung)";
    ASSERT_NE(recorded.load(), nullptr);
    EXPECT_TRUE(release_region(recorded.load()));
    EXPECT_TRUE(release_region(inherited)) << "the parent's region went with the child's release";
}

void* region_of_forget = nullptr;

void release_region_of_forget()
{
    const bool released = release_region(region_of_forget);
    void* another = allocate_region(page_size);
    _exit(released && another != nullptr && release_region(another) ? 0 : 1);
}

// What the platform forgets in a forked child runs in a handler of the fork,
// and may release memory; it finds the table unlocked even when the table
// was first used after that handler had been registered (each test runs in
// a process of its own, so this one's region is the process's first).
TEST(RegionTableForkTest, TheChildsForgetReleasesARegionMadeBeforeTheFork)
{
    on_forked_child(&release_region_of_forget);
    region_of_forget = allocate_region(page_size);
    ASSERT_NE(region_of_forget, nullptr);
    const pid_t child = fork();
    if (child == 0)
        _exit(2);  // the forget ends the child first
    on_forked_child(nullptr);
    ASSERT_GT(child, 0);
    EXPECT_EQ(vo::test::forked_child_status(child), 0) << "the child hung in its fork handler, or failed in it";
    EXPECT_TRUE(release_region(region_of_forget)) << "the parent's region went with the child's release";
}

}  // namespace
}  // namespace vo::platform::posix
