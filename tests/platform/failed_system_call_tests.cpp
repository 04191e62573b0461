// What the platform layer makes of a system call that fails where it rarely
// does: a failure reported to its caller, and nothing kept or left behind.
#include "common/os_error.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "support/unique_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vo::platform {
namespace {

using fault_injection::operation;

class FailedSystemCall : public testing::Test {
protected:
    void SetUp() override { fault_injection::clear(); }
    void TearDown() override { fault_injection::clear(); }
};

#if !defined(_WIN32)

// The address space of the process, in bytes.
std::uint64_t address_space()
{
    std::uint64_t pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%llu", reinterpret_cast<unsigned long long*>(&pages)) != 1)
            pages = 0;
        std::fclose(statm);
    }
    return pages * page_size;
}

// A new region that cannot be recorded in the table of regions, which its
// release reads, is neither handed out nor kept, committed or reserved.
TEST_F(FailedSystemCall, ARegionThatCannotBeRecordedIsNeitherHandedOutNorKept)
{
    const struct {
        const char* name;
        void* (*make)(std::size_t);
    } cases[] = {{"committed", allocate_region}, {"reserved", reserve_region}};
    constexpr std::size_t gigabyte = std::size_t{1} << 30;
    constexpr int attempts = 8;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t before = address_space();
        for (int i = 0; i < attempts; ++i) {
            fault_injection::fail(operation::region_record, 1);
            set_last_error(0);
            void* region = c.make(gigabyte);
            EXPECT_EQ(region, nullptr);
            EXPECT_EQ(last_error(), os_error::not_enough_memory);
            if (region != nullptr)
                release_region(region);
            fault_injection::clear();
        }
        EXPECT_LT(address_space(), before + gigabyte) << "the failed regions stayed mapped";
        void* region = c.make(gigabyte);
        ASSERT_NE(region, nullptr) << "without the failure";
        EXPECT_TRUE(release_region(region));
    }
}

#else

// A read that does not wait switches the server end to no-wait mode and
// back; when the switch back fails, the call fails with its error, and the
// next read switches back again.
TEST_F(FailedSystemCall, AReadThatCannotPutTheEndBackInBlockingModeFails)
{
    const std::string path = vo::test::pipe_path(vo::test::unique_pipe_name());
    const handle server = create_pipe_instance(path.c_str(), pipe_instance_kind::first);
    ASSERT_TRUE(is_valid(server));
    const handle client = open_pipe(path.c_str());
    ASSERT_TRUE(is_valid(client));
    std::uint32_t count = 0;
    ASSERT_TRUE(write_pipe(client, "first", 5, count));
    std::vector<char> buffer(64);

    fault_injection::fail(operation::pipe_wait_mode, 1);
    set_last_error(0);
    EXPECT_FALSE(read_pipe_if_waiting(server, buffer.data(), static_cast<std::uint32_t>(buffer.size()), count));
    EXPECT_EQ(last_error(), os_error::not_enough_memory);
    EXPECT_EQ(count, 0u);

    ASSERT_TRUE(write_pipe(client, "second", 6, count));
    ASSERT_TRUE(read_pipe_if_waiting(server, buffer.data(), static_cast<std::uint32_t>(buffer.size()), count));
    EXPECT_EQ(std::string(buffer.data(), count), "second");
    close_handle(client);
    close_handle(server);
}

// An end put in no-wait mode for a connection is read with one call; when it
// cannot be put back in blocking mode the call fails with the error, the
// end stays as it was, and a second try puts it back.
TEST_F(FailedSystemCall, AnEndThatCannotBePutBackInBlockingModeStaysInNoWaitMode)
{
    const std::string path = vo::test::pipe_path(vo::test::unique_pipe_name());
    const handle server = create_pipe_instance(path.c_str(), pipe_instance_kind::first);
    ASSERT_TRUE(is_valid(server));
    const handle client = open_pipe(path.c_str());
    ASSERT_TRUE(is_valid(client));
    ASSERT_TRUE(set_server_read_mode(server, server_read_mode::no_wait));
    std::vector<char> buffer(64);
    std::uint32_t count = 0;
    const auto size = static_cast<std::uint32_t>(buffer.size());
    EXPECT_FALSE(read_pipe_if_waiting(server, buffer.data(), size, count, server_read_mode::no_wait));
    EXPECT_EQ(last_error(), os_error::no_data);

    fault_injection::fail(operation::pipe_wait_mode, 1);
    set_last_error(0);
    EXPECT_FALSE(set_server_read_mode(server, server_read_mode::blocking));
    EXPECT_EQ(last_error(), os_error::not_enough_memory);
    EXPECT_FALSE(read_pipe(server, buffer.data(), size, count)) << "still in no-wait mode: the read does not wait";
    EXPECT_EQ(last_error(), os_error::no_data);

    ASSERT_TRUE(set_server_read_mode(server, server_read_mode::blocking));
    ASSERT_TRUE(write_pipe(client, "after", 5, count));
    ASSERT_TRUE(read_pipe(server, buffer.data(), size, count));
    EXPECT_EQ(std::string(buffer.data(), count), "after");
    close_handle(client);
    close_handle(server);
}

#endif

}  // namespace
}  // namespace vo::platform
