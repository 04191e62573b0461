// A host of the shared library: the library's allocations sit flush against an
// inaccessible page, whatever form of new made them, while the host's own new
// and malloc in the same process are untouched.
#include "probe_exports.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t page = 4096;

std::uintptr_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

void touch(const void* byte) { *static_cast<volatile unsigned char*>(const_cast<void*>(byte)) = 0x5A; }

// One form of allocation, with the size it is given and the bytes between the
// object's end and the next page boundary that its alignment leaves.
struct form_case {
    const char* name;
    VoPipeProbeForm form;
    std::size_t size;
    std::size_t alignment;
    std::size_t gap;
    bool nothrow;
};

void PrintTo(const form_case& row, std::ostream* out) { *out << row.name; }

// The library's object of one form, released with the matching form.
class library_object {
public:
    explicit library_object(const form_case& row) : m_row(row)
    {
        m_outcome = VoPipeProbeAllocate(row.form, row.size, row.alignment, &m_object);
    }
    ~library_object()
    {
        if (m_object != nullptr)
            VoPipeProbeRelease(m_row.form, m_object, m_row.size, m_row.alignment);
    }
    library_object(const library_object&) = delete;
    library_object& operator=(const library_object&) = delete;

    std::int32_t outcome() const { return m_outcome; }
    unsigned char* bytes() const { return static_cast<unsigned char*>(m_object); }

    // Releases now, and gives the address the object had.
    unsigned char* release()
    {
        unsigned char* object = bytes();
        VoPipeProbeRelease(m_row.form, m_object, m_row.size, m_row.alignment);
        m_object = nullptr;
        return object;
    }

private:
    form_case m_row;
    void* m_object = nullptr;
    std::int32_t m_outcome;
};

class ConfinementTest : public testing::TestWithParam<form_case> {
protected:
    void TearDown() override { VoPipeProbeClearFailures(); }
};

TEST_P(ConfinementTest, TheLibrarysObjectEndsAtAPageBoundaryAfterAZeroPage)
{
    const form_case row = GetParam();
    library_object object(row);
    ASSERT_EQ(object.outcome(), VoPipeProbeAllocated);
    const std::uintptr_t start = address_of(object.bytes());
    const std::uintptr_t page_start = start / page * page;
    const std::uintptr_t end = start + row.size;

    EXPECT_EQ(start % row.alignment, 0u);
    EXPECT_EQ((end + row.gap) % page, 0u) << "offset within its page " << start % page;
    // The page in front of the object's page and the object's page up to its
    // end are the region's, all zero: no heap header, no other object.
    std::size_t nonzero = 0;
    for (auto* byte = reinterpret_cast<const volatile unsigned char*>(page_start - page);
         byte != reinterpret_cast<const volatile unsigned char*>(end); ++byte)
        nonzero += *byte != 0;
    EXPECT_EQ(nonzero, 0u);
}

TEST_P(ConfinementTest, WithoutARegionTheNothrowFormsGiveNullAndTheOthersThrow)
{
    const form_case row = GetParam();
    VoPipeProbeFailRegionAllocations(0xFFFFFFFF, 0);
    {
        library_object object(row);
        EXPECT_EQ(object.outcome(), row.nothrow ? VoPipeProbeGotNull : VoPipeProbeThrewBadAlloc);
    }
    VoPipeProbeClearFailures();
    library_object object(row);
    EXPECT_EQ(object.outcome(), VoPipeProbeAllocated);
}

constexpr std::size_t unaligned = 1;

INSTANTIATE_TEST_SUITE_P(
    LibraryForms, ConfinementTest,
    testing::Values(
        form_case{"new_bytes", VoPipeProbeNewBytes, 24, unaligned, 0, false},
        form_case{"new_bytes_0", VoPipeProbeNewBytes, 0, unaligned, 0, false},
        form_case{"new_bytes_4097", VoPipeProbeNewBytes, 4097, unaligned, 0, false},
        form_case{"nothrow_new_bytes", VoPipeProbeNothrowNewBytes, 1, unaligned, 0, true},
        form_case{"new_record", VoPipeProbeNewRecord, sizeof(VoPipeProbeRecord), unaligned, 0, false},
        form_case{"nothrow_new_record", VoPipeProbeNothrowNewRecord, sizeof(VoPipeProbeRecord), unaligned, 0,
                  true},
        form_case{"new_aligned_record", VoPipeProbeNewAlignedRecord, sizeof(VoPipeProbeAlignedRecord), 64, 0,
                  false},
        form_case{"operator_new", VoPipeProbeOperatorNew, 24, unaligned, 0, false},
        form_case{"operator_new_array", VoPipeProbeOperatorNewArray, 4096, unaligned, 0, false},
        form_case{"nothrow_new", VoPipeProbeNothrowNew, 24, unaligned, 0, true},
        form_case{"nothrow_new_array", VoPipeProbeNothrowNewArray, 24, unaligned, 0, true},
        form_case{"sized_new", VoPipeProbeSizedNew, 24, unaligned, 0, false},
        form_case{"sized_new_array", VoPipeProbeSizedNewArray, 24, unaligned, 0, false},
        form_case{"aligned_new", VoPipeProbeAlignedNew, 100, 64, 28, false},
        form_case{"aligned_new_array", VoPipeProbeAlignedNewArray, 128, 64, 0, false},
        form_case{"aligned_nothrow_new", VoPipeProbeAlignedNothrowNew, 24, 4096, 4072, true},
        form_case{"aligned_nothrow_new_array", VoPipeProbeAlignedNothrowNewArray, 24, 32, 8, true},
        form_case{"aligned_sized_new", VoPipeProbeAlignedSizedNew, 24, 16, 8, false},
        form_case{"aligned_sized_new_array", VoPipeProbeAlignedSizedNewArray, 24, 16, 8, false}),
    [](const testing::TestParamInfo<form_case>& info) { return std::string(info.param.name); });

TEST(ConfinementDeathTest, TheByteAfterALibraryObjectFaults)
{
    library_object object(form_case{"new_bytes", VoPipeProbeNewBytes, 24, unaligned, 0, false});
    ASSERT_EQ(object.outcome(), VoPipeProbeAllocated);
    touch(object.bytes() + 23);
    EXPECT_DEATH(touch(object.bytes() + 24), "");
}

TEST(ConfinementDeathTest, AReleasedLibraryObjectFaults)
{
    // A sized array delete: a form that, left to the C++ runtime, would hand
    // the object to the runtime's heap instead of giving its region back.
    library_object object(form_case{"sized_new_array", VoPipeProbeSizedNewArray, 24, unaligned, 0, false});
    ASSERT_EQ(object.outcome(), VoPipeProbeAllocated);
    touch(object.bytes());
    // Released and touched at once in the child: any allocation in between,
    // such as the death test's own, may map new pages where the region was.
    EXPECT_DEATH(touch(object.release()), "");
}

// Odd sizes: an allocator whose results are even addresses, as every heap's
// are, can never make one of them end at a page boundary; the library's all
// do.
std::vector<std::size_t> odd_sizes()
{
    std::vector<std::size_t> sizes;
    for (std::size_t n = 1; n < 128; n += 2)
        sizes.push_back(n);
    return sizes;
}

TEST(HostAllocationTest, TheHostsNewAndMallocAreNotTheLibrarys)
{
    std::size_t host_new_flush = 0;
    std::size_t host_malloc_flush = 0;
    std::size_t library_flush = 0;
    for (const std::size_t n : odd_sizes()) {
        const std::unique_ptr<char[]> from_new(new char[n]);
        void* from_malloc = std::malloc(n);
        ASSERT_NE(from_malloc, nullptr);
        host_new_flush += (address_of(from_new.get()) + n) % page == 0;
        host_malloc_flush += (address_of(from_malloc) + n) % page == 0;
        std::free(from_malloc);

        library_object object(form_case{"new_bytes", VoPipeProbeNewBytes, n, unaligned, 0, false});
        ASSERT_EQ(object.outcome(), VoPipeProbeAllocated);
        library_flush += (address_of(object.bytes()) + n) % page == 0;
    }
    EXPECT_EQ(host_new_flush, 0u);
    EXPECT_EQ(host_malloc_flush, 0u);
    EXPECT_EQ(library_flush, odd_sizes().size());
}

// The characters of a string and their terminator: the library's strings end
// at a page boundary, the host's (an odd count of bytes again) never do.
TEST(HostAllocationTest, TheLibrarysStringsAreGuardedAndTheHostsAreNot)
{
    std::size_t host_flush = 0;
    std::size_t library_flush = 0;
    std::size_t lengths = 0;
    for (std::size_t length = 32; length < 4096; length += 126, ++lengths) {
        const std::string host(length, 'x');
        host_flush += (address_of(host.data()) + length + 1) % page == 0;
        library_flush += (VoPipeProbeStringPageOffset(length) + length + 1) % page == 0;
    }
    EXPECT_EQ(host_flush, 0u);
    EXPECT_EQ(library_flush, lengths);
}

}  // namespace
