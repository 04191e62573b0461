// Runs in a process whose every allocation is a region of the guard-page
// allocator: what memory the registry's open of a kept handle takes. A
// failed open takes none. An open that succeeded takes one region for the
// handle with its name and its count of holders, and the list's entry; that
// is counted where opening an end takes no memory of the process (Win32):
// the Linux emulation's service thread allocates for the connection it
// accepts, at a moment of its own.
#include "common/os_error.h"
#include "platform/fault_injection.h"
#include "registry/pipe_manager.h"
#include "support/eventually.h"
#include "support/raw_peer.h"
#include "support/unique_name.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

namespace injection = vo::platform::fault_injection;

std::uint64_t allocations_so_far()
{
    return injection::calls(injection::operation::region_allocation);
}

// Longer than any name a string keeps in itself, so a copy would show.
std::string long_name()
{
    return vo::test::unique_pipe_name("a-name-longer-than-a-short-string");
}

TEST(OpenAllocations, NoneForAnOpenThatFindsNoServer)
{
    const auto name = long_name();
    CPipeManager registry;
    const std::uint64_t before = allocations_so_far();
    EXPECT_EQ(registry.OpenPipe(name), vo::os_error::file_not_found);
    EXPECT_EQ(allocations_so_far() - before, 0u);
}

#if defined(_WIN32)
TEST(OpenAllocations, TwoForAnOpenedHandle)
{
    const auto name = long_name();
    vo::test::raw_peer peer(name);
    ASSERT_TRUE(peer.valid());
    CPipeManager registry;
    const std::uint64_t before = allocations_so_far();
    ASSERT_EQ(registry.OpenPipe(name), 0u);
    EXPECT_EQ(allocations_so_far() - before, 2u) << "the handle with its name, and its list entry";
    EXPECT_EQ(registry.ClosePipeHandle(name), 0u);
}
#endif

}  // namespace
