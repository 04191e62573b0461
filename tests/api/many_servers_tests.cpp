// Servers started in one process until the process runs out: every refusal
// is a documented status, the servers that started all close, and the
// process lives on to exit normally. The host runs as a child process, so
// that an abort inside the library shows as its exit code; the child first
// crowds itself to a few dozen servers from its limit on Linux; on 32-bit
// Windows its 2 GiB of address space are that limit already.
#include <VoPipe.h>

#include "support/child_process.h"
#include "support/crowded_process.h"
#include "support/sanitizers.h"
#include "support/unique_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using vo::test::child_process;

// The starts run from several threads at once, as each waits a second for
// its receive thread.
constexpr int starting_threads = 8;
// A child that has not met its limit by then has no limit worth the name.
constexpr int most_servers = 600;
constexpr std::size_t servers_of_room = 20;
// Refusals cost little, and each lands in whichever allocation or thread the
// start reached when the process ran out: each thread meets the limit this
// many times over.
constexpr int refusals_per_thread = 4;

enum child_exit : int {
    // Not 0: a process that the system ends with 0 must not pass.
    all_well = 64,
    bad_arguments = 2,
    not_crowded = 3,
    undocumented_refusal = 4,
    never_refused = 5,
    close_failed = 6,
};

std::int32_t VOPIPE_CALL ignore_delivery(std::uint32_t, const void*, std::uint32_t, const char*, void*) { return 0; }

bool documented_refusal(std::uint32_t status)
{
    return status == PIPE_ERR_NO_MEMORY || status == PIPE_ERR_CREATE_PIPE;
}

// Each thread starts servers until it has been refused `refusals_per_thread`
// times.
VO_CHILD_ROUTINE(start_servers_until_refused)
{
    if (arguments.size() != 1)
        return bad_arguments;
    std::mutex guard;
    std::vector<std::string> started;
    std::vector<std::uint32_t> refusals;
    std::vector<std::thread> starters;
    {
        vo::test::crowded_process crowd(vo::test::room_for_servers(servers_of_room));
        if (!crowd.crowded())
            return not_crowded;
        starters.reserve(starting_threads);
        for (int t = 0; t < starting_threads; ++t) {
            starters.emplace_back([&, t] {
                int refused = 0;
                for (int i = 0; refused < refusals_per_thread; ++i) {
                    const std::string name = arguments[0] + "-" + std::to_string(t) + "-" + std::to_string(i);
                    {
                        std::lock_guard lock(guard);
                        if (static_cast<int>(started.size()) >= most_servers)
                            return;
                    }
                    const std::uint32_t status = InitPipeServer(name.c_str(), ignore_delivery, nullptr);
                    std::lock_guard lock(guard);
                    if (status != 0) {
                        refusals.push_back(status);
                        ++refused;
                    } else {
                        started.push_back(name);
                    }
                }
            });
        }
        for (auto& starter : starters)
            starter.join();
    }
    // Once the crowd has gone, every server that started must close.
    std::printf("%zu servers started, %zu refused, %zu of them with 111\n", started.size(), refusals.size(),
                static_cast<std::size_t>(std::count(refusals.begin(), refusals.end(), PIPE_ERR_NO_MEMORY)));
    std::fflush(stdout);
    int exit_code = refusals.empty() ? never_refused : all_well;
    for (const auto status : refusals)
        if (!documented_refusal(status))
            exit_code = undocumented_refusal;
    for (const auto& name : started)
        if (ClosePipeServer(name.c_str()) != 0)
            exit_code = close_failed;
    return exit_code;
}

TEST(ManyServers, StartUntilTheProcessRunsOutEachRefusalIsAStatusAndAllClose)
{
    if (vo::test::under_memory_sanitizer)
        GTEST_SKIP() << "the sanitizer's run time maps beside the library, and ends the process itself when a "
                        "mapping fails; the limit is met in the builds without a sanitizer";
#if defined(_WIN64)
    GTEST_SKIP() << "a 64-bit process's limit lies thousands of servers away, and Wine ends a 64-bit process "
                    "whose address space is reserved to bring it near; scripts/measure-limits meets it";
#endif
    child_process host("start_servers_until_refused", {vo::test::unique_pipe_name()});
    ASSERT_TRUE(host.started());
    EXPECT_EQ(host.wait(240'000), all_well) << "2: arguments, 3: not crowded, 4: a refusal outside the "
                                               "documented statuses, 5: no refusal, 6: a close failed; "
                                               "anything else: the host process did not end normally";
}

}  // namespace
