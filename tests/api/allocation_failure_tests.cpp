// An allocation that fails inside an export comes back as PIPE_ERR_NO_MEMORY
// and leaves the library as it was; no exception reaches the host.
#include <VoPipe.h>

#include "probe_exports.h"
#include "support/raw_peer.h"
#include "support/unique_name.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using vo::test::raw_peer;
using vo::test::unique_pipe_name;

constexpr std::uint32_t every_allocation = 0xFFFFFFFF;

// Fails the library's region allocations while it lives.
class failing_allocations {
public:
    explicit failing_allocations(std::uint32_t count) { VoPipeProbeFailRegionAllocations(count); }
    ~failing_allocations() { VoPipeProbeClearFailures(); }
    failing_allocations(const failing_allocations&) = delete;
    failing_allocations& operator=(const failing_allocations&) = delete;
};

struct export_case {
    const char* name;
    std::function<std::uint32_t(const std::string& pipe)> call;
};

class ExportWithoutMemory : public testing::TestWithParam<export_case> {};

TEST_P(ExportWithoutMemory, ReturnsNoMemory)
{
    const auto name = unique_pipe_name();
    raw_peer peer(name);
    ASSERT_TRUE(peer.valid());
    {
        failing_allocations failing(every_allocation);
        EXPECT_EQ(GetParam().call(name), PIPE_ERR_NO_MEMORY);
    }
    EXPECT_EQ(ClosePipeHandle(name.c_str()), PIPE_ERR_CLOSE_NO_HANDLE) << "nothing was registered";
    EXPECT_EQ(OpenPipe(name.c_str()), 0u) << "the library works again once memory is back";
    EXPECT_EQ(ClosePipeHandle(name.c_str()), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Exports, ExportWithoutMemory,
    testing::Values(export_case{"OpenPipe", [](const std::string& pipe) { return OpenPipe(pipe.c_str()); }},
                    export_case{"OneShotSend", [](const std::string& pipe) { return SendPipeMsg(pipe.c_str(), "x", 1, 0); }},
                    export_case{"SendThroughHandle",
                                [](const std::string& pipe) { return SendPipeMsg(pipe.c_str(), "x", 1, 1); }},
                    export_case{"ClosePipeHandle",
                                [](const std::string& pipe) { return ClosePipeHandle(pipe.c_str()); }}),
    [](const testing::TestParamInfo<export_case>& info) { return std::string(info.param.name); });

}  // namespace
