// What a receiving process holds for a chunked message: memory for the bytes
// that have arrived, whatever total the first chunk declares, address space
// within the process's cap however many servers are sent first chunks, and
// nothing of the message once its delivery has run.
#include <VoPipe.h>

#include "api/test_server.h"
#include "platform/platform.h"
#include "support/eventually.h"
#include "support/process_resources.h"
#include "support/sanitizers.h"
#include "support/test_bytes.h"
#include "transport/assembly_cap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using vo::test::chunk;
using vo::test::eventually;

constexpr std::size_t mib = 1024 * 1024;

// Counts deliveries and keeps nothing of them, so that the test's own
// bookkeeping adds no memory.
struct counts {
    std::atomic<int> messages{0};
    std::atomic<int> notices{0};
    std::atomic<std::uint64_t> bytes{0};

    static std::int32_t VOPIPE_CALL callback(std::uint32_t code, const void*, std::uint32_t length, const char*,
                                             void* context)
    {
        auto& self = *static_cast<counts*>(context);
        if (code == PIPE_MSG_DATA) {
            self.bytes += length;
            ++self.messages;
        } else {
            ++self.notices;
        }
        return 0;
    }
};

class counting_server {
public:
    explicit counting_server(std::string name = vo::test::unique_pipe_name())
        : m_name(std::move(name)), m_status(InitPipeServer(m_name.c_str(), counts::callback, &m_counts))
    {
    }
    ~counting_server()
    {
        if (m_status == 0)
            ClosePipeServer(m_name.c_str());
    }
    counting_server(const counting_server&) = delete;
    counting_server& operator=(const counting_server&) = delete;

    const std::string& name() const { return m_name; }
    std::uint32_t status() const { return m_status; }
    const counts& delivered() const { return m_counts; }

private:
    std::string m_name;
    counts m_counts;
    std::uint32_t m_status;
};

TEST(ReceiveMemory, AChunkDeclaringAHugeTotalCommitsOnlyWhatArrived)
{
    if (vo::test::under_memory_sanitizer)
        GTEST_SKIP() << vo::test::memory_sanitizer_skip;
    counting_server server;
    ASSERT_EQ(server.status(), 0u);
    const std::size_t before = vo::test::committed_bytes();

    auto client = vo::test::open_client(server.name());
    ASSERT_TRUE(client.valid());
    // As large as the process's cap lets a message be, up to 256 MiB.
    const auto declared =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(0x10000000, vo::assembly_cap::process_limit));
    ASSERT_TRUE(vo::test::write_raw(client, chunk(declared, 0, std::string(36, 'x'))));
    // A message read whole between two chunks: once it is delivered, the
    // chunk before it has been taken.
    ASSERT_TRUE(vo::test::write_raw(client, "mark"));
    ASSERT_TRUE(eventually([&] { return server.delivered().messages.load() == 1; }));

    const std::size_t held = vo::test::committed_bytes() - before;
    EXPECT_LT(held, 16 * mib) << "committed for a message of 36 bytes so far, declared as " << declared / mib
                              << " MiB";
    ASSERT_TRUE(vo::test::write_raw(client, vo::test::close_signal_bytes));
    EXPECT_TRUE(eventually([&] { return server.delivered().notices.load() == 1; }));
}

// The largest region of at most `limit` bytes, in whole MiB, that the process
// can reserve now.
std::size_t largest_reservable(std::size_t limit)
{
    std::size_t fits = 0;
    std::size_t fails = limit / mib + 1;
    while (fails - fits > 1) {
        const std::size_t tried = fits + (fails - fits) / 2;
        void* region = vo::platform::reserve_region(tried * mib);
        vo::platform::release_region(region);
        (region != nullptr ? fits : fails) = tried;
    }
    return fits * mib;
}

// The address space that the process can reserve now in regions of 1 MiB or
// more, counted up to `limit`: the largest regions, one after another.
std::size_t reservable(std::size_t limit)
{
    std::vector<void*> taken;
    std::size_t total = 0;
    while (total < limit) {
        const std::size_t size = largest_reservable(limit - total);
        void* region = size > 0 ? vo::platform::reserve_region(size) : nullptr;
        if (region == nullptr)
            break;
        taken.push_back(region);
        total += size;
    }
    for (void* region : taken)
        vo::platform::release_region(region);
    return total;
}

// Peers that each send one server a first chunk declaring as large a total as
// the host could still reserve, and then fall silent, take no more of the
// host's address space than the cap: the host's own allocations go on, and
// once those peers have gone every server takes the next message of more than
// one chunk.
TEST(ReceiveMemory, FirstChunksToManyServersTakeNoMoreAddressSpaceThanTheCap)
{
    constexpr int servers = 16;
    constexpr std::size_t counted = std::size_t{3} * 1024 * mib;  // more than a 32-bit process has
    constexpr std::size_t slack = 32 * mib;                        // the servers' own allocations meanwhile
    constexpr std::uint64_t largest_total = std::min<std::uint64_t>(vo::assembly_cap::process_limit, 0xFFFFFFFF);

    std::vector<std::unique_ptr<counting_server>> started(servers);
    {
        std::vector<std::thread> starters;
        for (auto& server : started)
            starters.emplace_back([&server, name = vo::test::unique_pipe_name(std::to_string(starters.size()))] {
                server = std::make_unique<counting_server>(name);
            });
        for (auto& starter : starters)
            starter.join();
    }
    for (const auto& server : started)
        ASSERT_EQ(server->status(), 0u);

    const std::size_t before = reservable(counted);
    std::vector<vo::test::pipe_end> peers;
    for (const auto& server : started) {
        const auto total = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(largest_reservable(static_cast<std::size_t>(largest_total)), largest_total));
        peers.push_back(vo::test::open_client(server->name()));
        ASSERT_TRUE(peers.back().valid());
        ASSERT_TRUE(vo::test::write_raw(peers.back(), chunk(total, 0, "xxxx")));
        // The server reads in order: once "mark" is delivered, the chunk
        // before it has been taken.
        ASSERT_TRUE(vo::test::write_raw(peers.back(), "mark"));
        ASSERT_TRUE(eventually([&] { return server->delivered().messages.load() == 1; }));
    }

    const std::size_t during = reservable(counted);
    std::printf("reservable, up to %zu MiB: %zu MiB before the first chunks, %zu MiB after\n", counted / mib,
                before / mib, during / mib);
    EXPECT_GE(during + vo::assembly_cap::process_limit + slack, before);
    void* volatile own = std::malloc(64 * mib);  // volatile: the test of its result stays in the build
    EXPECT_NE(own, nullptr) << "the host's own allocation of 64 MiB failed";
    std::free(own);

    peers.clear();
    const std::string honest = vo::test::pattern(vo::PIPE_BUFFER_SIZE + 1);
    for (const auto& server : started) {
        ASSERT_TRUE(eventually([&] { return server->delivered().notices.load() == 1; }));
        ASSERT_EQ(vo::test::send_one_shot(server->name(), honest), 0u);
        EXPECT_TRUE(eventually([&] { return server->delivered().notices.load() == 2; }));
        EXPECT_EQ(server->delivered().messages.load(), 2);
        EXPECT_EQ(server->delivered().bytes.load(), 4 + honest.size());
    }
}

TEST(ReceiveMemory, NothingOfAChunkedMessageStaysHeldOnceItIsDelivered)
{
    if (vo::test::under_memory_sanitizer)
        GTEST_SKIP() << vo::test::memory_sanitizer_skip;
    counting_server server;
    ASSERT_EQ(server.status(), 0u);
    // The first connection warms the server up: its read buffer has been
    // written, and everything that a connection keeps has been made once.
    ASSERT_EQ(vo::test::send_one_shot(server.name(), "warm"), 0u);
    ASSERT_TRUE(eventually([&] { return server.delivered().notices.load() == 1; }));
    const std::size_t before = vo::test::resident_bytes();

    // The message comes from pages of its own that go back to the system
    // after the send, rather than from a heap that may keep them.
    constexpr std::size_t size = 32 * mib;
    void* message = vo::platform::allocate_region(size);
    ASSERT_NE(message, nullptr);
    std::memset(message, 'm', size);
    const std::uint32_t sent = SendPipeMsg(server.name().c_str(), message, size, 0);
    vo::platform::release_region(message);
    ASSERT_EQ(sent, 0u);
    ASSERT_TRUE(eventually([&] { return server.delivered().notices.load() == 2; }, std::chrono::seconds(30)));
    EXPECT_EQ(server.delivered().bytes.load(), 4 + size);

    const std::size_t after = vo::test::resident_bytes();
    EXPECT_LT(after > before ? after - before : 0, 12 * mib) << "held after a delivery of 32 MiB";
}

}  // namespace
