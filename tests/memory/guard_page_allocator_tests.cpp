#include "memory/guard_page_allocator.h"

#include "platform/fault_injection.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace vo::memory {
namespace {

using vo::platform::page_size;
using vo::platform::fault_injection::forever;
using vo::platform::fault_injection::operation;

constexpr std::size_t size_max = std::numeric_limits<std::size_t>::max();

std::uintptr_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The region's base as the release finds it: the page of the object, minus one.
const unsigned char* region_base_of(const void* object)
{
    return reinterpret_cast<const unsigned char*>((address_of(object) & ~std::uintptr_t{page_size - 1}) - page_size);
}

void touch(const void* byte) { *static_cast<volatile unsigned char*>(const_cast<void*>(byte)) = 0x5A; }

// Counts the bytes of [begin, end) that are not zero; faults if any is not
// readable.
std::size_t nonzero_bytes(const unsigned char* begin, const unsigned char* end)
{
    std::size_t count = 0;
    for (const unsigned char* byte = begin; byte != end; ++byte)
        count += *static_cast<const volatile unsigned char*>(byte) != 0;
    return count;
}

class GuardPageAllocatorTest : public testing::Test {
protected:
    void TearDown() override { vo::platform::fault_injection::clear(); }
};

// One row of the layout: the object's offset from its region's base, and the
// pages of the region up to and including the guard page.
struct layout {
    std::size_t n;
    std::size_t offset_from_base;
    std::size_t region_pages;
};

void PrintTo(const layout& row, std::ostream* out) { *out << "n=" << row.n; }

class LayoutTest : public testing::TestWithParam<layout> {};

TEST_P(LayoutTest, TheObjectEndsAtTheGuardPageOfAZeroFilledRegion)
{
    const layout row = GetParam();
    auto* object = static_cast<unsigned char*>(guarded_allocate(row.n));
    ASSERT_NE(object, nullptr);
    const unsigned char* base = region_base_of(object);
    const unsigned char* guard = base + (row.region_pages - 1) * page_size;

    EXPECT_EQ(static_cast<std::size_t>(object - base), row.offset_from_base)
        << "offset within its page " << address_of(object) % page_size;
    EXPECT_EQ(object + row.n, guard) << "the object does not end at the guard page";
    // Every page in front of the guard belongs to the region and is zero:
    // nothing is written before the object and the object itself is zero.
    EXPECT_EQ(nonzero_bytes(base, guard), 0u);
    for (std::size_t i = 0; i < row.n; ++i)
        object[i] = static_cast<unsigned char>(i * 7 + 1);
    std::size_t changed = 0;
    for (std::size_t i = 0; i < row.n; ++i)
        changed += object[i] != static_cast<unsigned char>(i * 7 + 1);
    EXPECT_EQ(changed, 0u) << "bytes of the object that did not keep what was written";
    guarded_release(object);
}

INSTANTIATE_TEST_SUITE_P(GuardPageAllocatorTest, LayoutTest,
                         testing::Values(layout{0, 4096, 2}, layout{1, 8191, 3}, layout{24, 8168, 3},
                                         layout{4096, 4096, 3}, layout{4097, 8191, 4},
                                         layout{0x200000, 4096, 514}),
                         [](const testing::TestParamInfo<layout>& info) { return "n_" + std::to_string(info.param.n); });

TEST(GuardPageAllocatorDeathTest, TheByteAfterAnObjectFaults)
{
    for (const std::size_t n : {std::size_t{1}, std::size_t{4097}}) {
        auto* object = static_cast<unsigned char*>(guarded_allocate(n));
        touch(object + n - 1);
        EXPECT_DEATH(touch(object + n), "") << "n=" << n;
        guarded_release(object);
    }
}

// A reserved buffer sits where an allocated one would, and only the pages
// that a commit covered are usable.
TEST(GuardPageAllocatorDeathTest, AReservedBufferIsUsableWhereCommittedUpToTheGuardPage)
{
    constexpr std::size_t n = 3 * page_size + 10;
    auto* buffer = static_cast<unsigned char*>(guarded_reserve(n));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(address_of(buffer + n) % page_size, 0u) << "the buffer does not end at a page boundary";
    EXPECT_DEATH(touch(buffer), "");

    ASSERT_TRUE(guarded_commit(buffer, n - 2, 2));
    EXPECT_EQ(nonzero_bytes(buffer + n - page_size, buffer + n), 0u);
    touch(buffer + n - 1);
    EXPECT_DEATH(touch(buffer + n), "") << "the byte after the buffer";
    EXPECT_DEATH(touch(buffer + n - page_size - 1), "") << "a page that no commit covered";

    ASSERT_TRUE(guarded_commit(buffer, 0, n));
    touch(buffer);
    EXPECT_EQ(buffer[n - 1], 0x5A) << "a second commit lost what the first one held";
    guarded_release(buffer);
}

TEST(GuardPageAllocatorDeathTest, AReleasedObjectFaults)
{
    auto* object = static_cast<unsigned char*>(guarded_allocate(24));
    touch(object);
    // Released and touched at once in the child: any allocation in between,
    // such as the death test's own, may map new pages where the region was.
    EXPECT_DEATH(
        {
            guarded_release(object);
            touch(object);
        },
        "");
    guarded_release(object);
}

TEST(GuardPageAllocatorDeathTest, ZeroBytesGiveDistinctAddressesThatStartAGuardPage)
{
    std::vector<void*> objects;
    for (int i = 0; i < 8; ++i)
        objects.push_back(guarded_allocate(0));
    EXPECT_EQ(std::set<void*>(objects.begin(), objects.end()).size(), objects.size());
    for (void* object : objects) {
        EXPECT_NE(object, nullptr);
        EXPECT_EQ(address_of(object) % page_size, 0u);
    }
    EXPECT_DEATH(touch(objects.front()), "");
    for (void* object : objects)
        guarded_release(object);
}

TEST_F(GuardPageAllocatorTest, ReleasingNullDoesNothing)
{
    // A release that acted on null would ask the system to release an
    // address that is no region: that fails with a last error, or faults.
    vo::platform::set_last_error(0);
    guarded_release(nullptr);
    EXPECT_EQ(vo::platform::last_error(), 0u);
}

TEST_F(GuardPageAllocatorTest, WithoutARegionTheNothrowFormsGiveNullAndTheOthersThrow)
{
    vo::platform::fault_injection::fail(operation::region_allocation, forever);
    EXPECT_EQ(guarded_allocate_nothrow(24), nullptr);
    EXPECT_EQ(guarded_allocate_aligned_nothrow(24, 8), nullptr);
    EXPECT_THROW(guarded_allocate(24), std::bad_alloc);
    EXPECT_THROW(guarded_allocate_aligned(24, 8), std::bad_alloc);
}

// Each allocation asks for exactly one region of its own: the one failure
// planned after a first request hits the second allocation alone.
TEST_F(GuardPageAllocatorTest, EveryAllocationAsksForOneNewRegion)
{
    vo::platform::fault_injection::fail(operation::region_allocation, 1, 1);
    void* first = guarded_allocate_nothrow(24);
    void* second = guarded_allocate_nothrow(24);
    void* third = guarded_allocate_nothrow(24);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    guarded_release(first);
    guarded_release(third);
}

class OverflowTest : public GuardPageAllocatorTest, public testing::WithParamInterface<std::size_t> {};

// A size whose region would not fit in a std::size_t fails before any region
// is asked for: the failure planned for the next request is still pending
// afterwards, so a wrapped-around size cannot have been requested.
TEST_P(OverflowTest, FailsWithoutAskingForARegion)
{
    vo::platform::fault_injection::fail(operation::region_allocation, 1);
    EXPECT_EQ(guarded_allocate_nothrow(GetParam()), nullptr);
    EXPECT_THROW(guarded_allocate(GetParam()), std::bad_alloc);
    EXPECT_EQ(guarded_allocate_aligned_nothrow(GetParam(), 16), nullptr);
    EXPECT_EQ(guarded_allocate_nothrow(24), nullptr) << "the planned failure was used up";
}

// The smallest size whose (pages + 1) * 4096 + 1 overflows, and the largest.
constexpr std::size_t largest_pages = (size_max - 1) / page_size - 1;
INSTANTIATE_TEST_SUITE_P(GuardPageAllocatorTest, OverflowTest,
                         testing::Values(largest_pages * page_size + 1, size_max - page_size, size_max));

TEST_F(GuardPageAllocatorTest, ASizeTooLargeForTheSystemFails)
{
    EXPECT_EQ(guarded_allocate_nothrow(largest_pages * page_size), nullptr);
    EXPECT_THROW(guarded_allocate(largest_pages * page_size), std::bad_alloc);
}

// Aligned objects: the highest address with the alignment that keeps the
// object before the guard page.
struct aligned_layout {
    std::size_t n;
    std::size_t alignment;
    std::size_t offset_from_base;
};

void PrintTo(const aligned_layout& row, std::ostream* out) { *out << "n=" << row.n << " alignment=" << row.alignment; }

class AlignedLayoutTest : public testing::TestWithParam<aligned_layout> {};

TEST_P(AlignedLayoutTest, TheObjectIsAlignedAndEndsLessThanTheAlignmentBeforeTheGuardPage)
{
    const aligned_layout row = GetParam();
    auto* object = static_cast<unsigned char*>(guarded_allocate_aligned(row.n, row.alignment));
    ASSERT_NE(object, nullptr);
    const unsigned char* base = region_base_of(object);
    EXPECT_EQ(address_of(object) % row.alignment, 0u);
    EXPECT_EQ(static_cast<std::size_t>(object - base), row.offset_from_base);
    EXPECT_EQ(nonzero_bytes(base, object + row.n), 0u);
    guarded_release(object);
}

INSTANTIATE_TEST_SUITE_P(GuardPageAllocatorTest, AlignedLayoutTest,
                         testing::Values(aligned_layout{24, 8, 8168}, aligned_layout{24, 16, 8160},
                                         aligned_layout{100, 64, 8064}, aligned_layout{0, 64, 4096},
                                         aligned_layout{1, 4096, 4096}, aligned_layout{4097, 4096, 4096},
                                         aligned_layout{4096, 1, 4096}),
                         [](const testing::TestParamInfo<aligned_layout>& info) {
                             return "n_" + std::to_string(info.param.n) + "_alignment_" +
                                    std::to_string(info.param.alignment);
                         });

TEST_F(GuardPageAllocatorTest, AnAlignmentAbove4096OrNotAPowerOfTwoFails)
{
    for (const std::size_t alignment : {std::size_t{8192}, std::size_t{48}, std::size_t{0}}) {
        EXPECT_EQ(guarded_allocate_aligned_nothrow(24, alignment), nullptr) << alignment;
        EXPECT_THROW(guarded_allocate_aligned(24, alignment), std::bad_alloc) << alignment;
    }
}

}  // namespace
}  // namespace vo::memory
