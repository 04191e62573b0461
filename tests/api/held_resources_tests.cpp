// What a server holds once warm: after many more connections, one-shot and
// kept, with raw and chunked messages and with callbacks slow enough that the
// pool starts temporary threads, the process is back at the threads and the
// address-space regions that it had after the first ones. A region, a thread,
// a stack or a buffer kept per message or per connection shows as growth.
#include <VoPipe.h>

#include "common/pipe_constants.h"
#include "support/eventually.h"
#include "support/process_resources.h"
#include "support/sanitizers.h"
#include "support/test_bytes.h"
#include "support/unique_name.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

using namespace std::chrono_literals;

// A message that begins with this byte makes its callback take a while, so
// that a burst of them keeps every worker of the pool busy.
constexpr char slow_marker = 's';
constexpr auto slow_callback_time = 700ms;

// Counts what the server delivers and keeps nothing of it, so that the
// callback itself holds no memory.
struct delivery_counts {
    std::atomic<std::size_t> data{0};
    std::atomic<std::size_t> notices{0};

    static std::int32_t VOPIPE_CALL callback(std::uint32_t code, const void* bytes, std::uint32_t length,
                                             const char*, void* context)
    {
        auto& counts = *static_cast<delivery_counts*>(context);
        if (code == PIPE_MSG_DATA) {
            if (length > 0 && static_cast<const char*>(bytes)[0] == slow_marker)
                std::this_thread::sleep_for(slow_callback_time);
            ++counts.data;
        } else if (code == PIPE_MSG_OFFLINE) {
            ++counts.notices;
        }
        return 0;
    }
};

std::uint32_t send(const std::string& name, const std::string& bytes, std::uint32_t use_handle)
{
    return SendPipeMsg(name.c_str(), bytes.data(), static_cast<std::uint32_t>(bytes.size()), use_handle);
}

// ThreadSanitizer keeps records of ended threads, a few mappings each, and
// AddressSanitizer maps regions of its own for its allocator and shadow, so
// under either the count of regions shows more than the library holds.
constexpr bool regions_show_only_what_we_hold = !vo::test::under_memory_sanitizer;

// The pool joins an ended temporary thread when the next one starts or ends,
// so an idle pool keeps at most one that has ended: its stack and guard page,
// and its record, list entry and thread object, guarded regions of three
// entries each.
constexpr std::size_t one_ended_temporary = 2 + 5 * 3;

// What the C library keeps at rest depends on how many threads ran at once,
// which the machine's load decides: glibc keeps the stacks of joined threads
// for reuse (up to 40 MiB) and gives a thread that meets contention a malloc
// arena of its own. Before the first reading the stack cache is filled, and
// no more arenas are made.
void set_apart_the_c_librarys_caches()
{
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] {});
    for (auto& thread : threads)
        thread.join();
#endif
}

constexpr std::size_t slow_burst = 6;
constexpr std::size_t data_per_round = 2 + slow_burst + 1;
constexpr std::size_t notices_per_round = 3;

// Three connections: a short one-shot message, a chunked one-shot message,
// and a kept handle carrying a burst of slow messages and a chunked one.
// Gives the step that failed, empty when none did. (No assertion runs in the
// rounds: GoogleTest's first look at a thread's results from a helper starts
// a thread of its own under Windows, which would count as one of ours.)
std::string run_round(const std::string& name, const std::string& chunked)
{
    if (send(name, std::string(64, 'o'), 0) != 0)
        return "short one-shot send";
    if (send(name, chunked, 0) != 0)
        return "chunked one-shot send";
    // The server takes the next client once it has ended the last
    // connection; a kept handle's open makes one attempt.
    if (!vo::test::eventually([&] { return OpenPipe(name.c_str()) == 0; }))
        return "open of the kept handle";
    for (std::size_t i = 0; i < slow_burst; ++i)
        if (send(name, std::string(1, slow_marker) + std::string(255, 'k'), 1) != 0)
            return "send through the kept handle";
    if (send(name, chunked, 1) != 0)
        return "chunked send through the kept handle";
    if (ClosePipeHandle(name.c_str()) != 0)
        return "close of the kept handle";
    return {};
}

bool all_delivered(const delivery_counts& counts, std::size_t rounds)
{
    return vo::test::eventually(
        [&] {
            return counts.data.load() == rounds * data_per_round &&
                   counts.notices.load() == rounds * notices_per_round;
        },
        60s);
}

TEST(HeldResources, AServerHoldsNoMoreAfterManyConnectionsThanOnceWarm)
{
    constexpr std::size_t warm_rounds = 2;
    constexpr std::size_t measured_rounds = 8;
    // A guarded region kept per connection would add 24 of them here, one
    // kept per message 72, and each is two entries of the count or more; the
    // layout of the address space may shift by a few entries between two
    // readings with the same regions live, and either reading may find the
    // one ended temporary thread that an idle pool keeps.
    constexpr std::size_t region_slack = 12 + one_ended_temporary;
    set_apart_the_c_librarys_caches();

    const std::string name = vo::test::unique_pipe_name();
    const std::string chunked = vo::test::pattern(vo::PIPE_BUFFER_SIZE + 1000);
    delivery_counts counts;
    ASSERT_EQ(InitPipeServer(name.c_str(), &delivery_counts::callback, &counts), 0u);
    const std::size_t serving_threads = vo::test::process_thread_count();
    ASSERT_GT(serving_threads, 0u);

    for (std::size_t round = 0; round < warm_rounds; ++round)
        ASSERT_EQ(run_round(name, chunked), "");
    ASSERT_TRUE(all_delivered(counts, warm_rounds));
    // The burst has made the pool start temporary threads, which end once
    // their task has run.
    ASSERT_TRUE(vo::test::eventually([&] { return vo::test::process_thread_count() == serving_threads; }, 30s))
        << vo::test::process_thread_count() << " threads, " << serving_threads << " while serving";
    std::this_thread::sleep_for(500ms);
    const std::size_t warm_regions = vo::test::process_region_count();
    ASSERT_GT(warm_regions, 0u);

    for (std::size_t round = 0; round < measured_rounds; ++round)
        ASSERT_EQ(run_round(name, chunked), "");
    ASSERT_TRUE(all_delivered(counts, warm_rounds + measured_rounds));

    EXPECT_TRUE(vo::test::eventually([&] { return vo::test::process_thread_count() == serving_threads; }, 30s))
        << vo::test::process_thread_count() << " threads, " << serving_threads << " while serving";
    if (regions_show_only_what_we_hold) {
        EXPECT_TRUE(vo::test::eventually(
            [&] { return vo::test::process_region_count() <= warm_regions + region_slack; }, 10s))
            << vo::test::process_region_count() << " regions, " << warm_regions << " once warm";
    }
    EXPECT_EQ(ClosePipeServer(name.c_str()), 0u);
}

}  // namespace
