#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace vo::platform {
namespace {

constexpr std::size_t whole_pages(std::size_t size) { return (size + page_size - 1) / page_size * page_size; }

void touch(void* byte) { *static_cast<volatile unsigned char*>(byte) = 0x5A; }

// Every byte of [begin, begin + size) is zero, and takes and keeps a value.
void expect_zeroed_and_writable(unsigned char* begin, std::size_t size)
{
    std::size_t nonzero = 0;
    for (std::size_t i = 0; i < size; ++i)
        nonzero += begin[i] != 0;
    EXPECT_EQ(nonzero, 0u) << "bytes that were not zero";
    for (std::size_t i = 0; i < size; ++i)
        begin[i] = static_cast<unsigned char>(i * 7 + 1);
    std::size_t changed = 0;
    for (std::size_t i = 0; i < size; ++i)
        changed += begin[i] != static_cast<unsigned char>(i * 7 + 1);
    EXPECT_EQ(changed, 0u) << "bytes that did not keep what was written";
}

class RegionTest : public testing::TestWithParam<std::size_t> {};

TEST_P(RegionTest, IsPageAlignedZeroFilledAndUsableInWholePages)
{
    void* region = allocate_region(GetParam());
    ASSERT_NE(region, nullptr) << "error " << last_error();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(region) % page_size, 0u);
    // The last page is the region's to its end, beyond the size asked.
    expect_zeroed_and_writable(static_cast<unsigned char*>(region), whole_pages(GetParam()));
    EXPECT_TRUE(release_region(region)) << "error " << last_error();
}

INSTANTIATE_TEST_SUITE_P(MemoryTest, RegionTest, testing::Values(1, page_size - 1, page_size, page_size + 1, 5 * page_size));

TEST(MemoryTest, TwoRegionsDoNotOverlap)
{
    auto* first = static_cast<unsigned char*>(allocate_region(page_size));
    auto* second = static_cast<unsigned char*>(allocate_region(page_size));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(first + page_size <= second || second + page_size <= first);
    EXPECT_TRUE(release_region(first));
    EXPECT_TRUE(release_region(second));
}

// The allocator's layout: usable pages followed by an inaccessible one.
TEST(MemoryTest, AProtectedPageFaultsWhileThePagesBeforeItStayUsable)
{
    auto* region = static_cast<unsigned char*>(allocate_region(3 * page_size));
    ASSERT_NE(region, nullptr);
    unsigned char* guard = region + 2 * page_size;
    ASSERT_TRUE(protect_page_no_access(guard)) << "error " << last_error();
    expect_zeroed_and_writable(region, 2 * page_size);
    EXPECT_DEATH(touch(guard), "");
    EXPECT_TRUE(release_region(region));
}

TEST(MemoryTest, AReleasedRegionFaults)
{
    auto* region = static_cast<unsigned char*>(allocate_region(2 * page_size));
    ASSERT_NE(region, nullptr);
    touch(region + page_size);
    ASSERT_TRUE(release_region(region)) << "error " << last_error();
    // Its second page too: the whole region went, not just the first page.
    EXPECT_DEATH(touch(region + page_size), "");
}

#if !defined(_WIN32)
// Pointers that are not the base of a region, each with an inaccessible or
// unmapped page before it, or none at all: the emulation refuses them with
// 487, never faulting. Only the emulation reads a page of its own before the
// base; the system's answers differ by case (87, 487, and under Wine a
// pointer inside a region frees it), and the library only ever gives a base.
TEST(MemoryTest, ReleaseRefusesAPointerThatIsNotARegionsBase)
{
    auto* reserved = static_cast<unsigned char*>(reserve_region(3 * page_size));
    auto* guarded = static_cast<unsigned char*>(allocate_region(3 * page_size));
    ASSERT_TRUE(reserved != nullptr && guarded != nullptr);
    ASSERT_TRUE(protect_page_no_access(guarded + page_size));
    auto* gone = static_cast<unsigned char*>(allocate_region(2 * page_size));
    ASSERT_NE(gone, nullptr);
    ASSERT_TRUE(release_region(gone));
    const struct {
        const char* what;
        void* pointer;
    } cases[] = {
        {"second page of a reserved region", reserved + page_size},
        {"page after a protected page", guarded + 2 * page_size},
        {"page of a released region", gone + page_size},
        {"not page-aligned", guarded + 1},
        {"null", nullptr},
    };
    for (const auto& tried : cases) {
        SCOPED_TRACE(tried.what);
        set_last_error(0);
        EXPECT_FALSE(release_region(tried.pointer));
        EXPECT_EQ(last_error(), 487u);
    }
    EXPECT_TRUE(release_region(reserved));
    EXPECT_TRUE(release_region(guarded));
}
#endif

// A reserved region takes address space only: its pages become usable one
// commit at a time, and a commit keeps what earlier ones made.
TEST(MemoryTest, AReservedRegionIsUsableOnlyWhereCommitted)
{
    auto* region = static_cast<unsigned char*>(reserve_region(3 * page_size));
    ASSERT_NE(region, nullptr) << "error " << last_error();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(region) % page_size, 0u);
    EXPECT_DEATH(touch(region), "");

    // A range within one page commits that page, and that page alone.
    ASSERT_TRUE(commit_pages(region + 100, 10)) << "error " << last_error();
    expect_zeroed_and_writable(region, page_size);
    EXPECT_DEATH(touch(region + page_size), "");

    // A range across a page boundary commits both pages.
    ASSERT_TRUE(commit_pages(region + page_size - 1, 2)) << "error " << last_error();
    EXPECT_EQ(region[7], static_cast<unsigned char>(7 * 7 + 1)) << "a second commit lost what the first one held";
    expect_zeroed_and_writable(region + page_size, page_size);
    EXPECT_DEATH(touch(region + 2 * page_size), "");
    EXPECT_TRUE(release_region(region)) << "error " << last_error();
}

}  // namespace
}  // namespace vo::platform
