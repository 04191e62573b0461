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

// Addresses that are not a region's base, each beside an inaccessible or
// unmapped page or none at all, as VirtualFree answers them (read under
// Wine 8.0): the address counts by its page, so that one in a region's first
// page releases the region; one in a later page fails with 487 and leaves
// the region; one where nothing is mapped fails with 87. The emulation
// finds a region by the page in front of its base, which must not fault.
TEST(MemoryTest, ReleaseTakesARegionOnlyByAnAddressInItsFirstPage)
{
    enum class kind { committed, reserved, guarded };
    // A new region of three pages; a guarded one has its second page made
    // inaccessible.
    const auto new_region = [](kind made) {
        auto* region = static_cast<unsigned char*>(made == kind::reserved ? reserve_region(3 * page_size)
                                                                          : allocate_region(3 * page_size));
        if (region != nullptr && made == kind::guarded && !protect_page_no_access(region + page_size)) {
            release_region(region);
            return static_cast<unsigned char*>(nullptr);
        }
        return region;
    };
    constexpr std::uint32_t released = 0;
    const struct {
        const char* what;
        kind made;
        std::size_t offset;  // of the address from the region's base
        std::uint32_t error;  // `released` where the release succeeds
    } in_regions[] = {
        {"second page of a committed region", kind::committed, page_size, 487},
        {"inside the last page, not page-aligned", kind::committed, 2 * page_size + 1, 487},
        {"second page of a reserved region", kind::reserved, page_size, 487},
        {"page after a protected page", kind::guarded, 2 * page_size, 487},
        {"inside the first page, not page-aligned", kind::committed, 1, released},
    };
    for (const auto& tried : in_regions) {
        SCOPED_TRACE(tried.what);
        unsigned char* region = new_region(tried.made);
        ASSERT_NE(region, nullptr) << "error " << last_error();
        set_last_error(0);
        EXPECT_EQ(release_region(region + tried.offset), tried.error == released);
        EXPECT_EQ(last_error(), tried.error);
        // A region left is released by its base; one released is gone.
        set_last_error(0);
        EXPECT_EQ(release_region(region), tried.error != released);
        EXPECT_EQ(last_error(), tried.error == released ? 87u : 0u);
    }

    auto* gone = static_cast<unsigned char*>(allocate_region(2 * page_size));
    ASSERT_NE(gone, nullptr);
    ASSERT_TRUE(release_region(gone));
    const struct {
        const char* what;
        void* address;
    } in_no_region[] = {
        {"page of a released region", gone + page_size},
        {"null", nullptr},
    };
    for (const auto& tried : in_no_region) {
        SCOPED_TRACE(tried.what);
        set_last_error(0);
        EXPECT_FALSE(release_region(tried.address));
        EXPECT_EQ(last_error(), 87u);
    }
}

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
