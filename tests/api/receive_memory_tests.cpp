// What a receiving process holds for a chunked message: memory for the bytes
// that have arrived, whatever total the first chunk declares, and nothing of
// the message once its delivery has run.
#include <VoPipe.h>

#include "api/test_server.h"
#include "platform/platform.h"
#include "support/eventually.h"
#include "support/process_resources.h"
#include "support/sanitizers.h"
#include "support/test_bytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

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
    counting_server() : m_status(InitPipeServer(m_name.c_str(), counts::callback, &m_counts)) {}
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
    std::string m_name = vo::test::unique_pipe_name();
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
    ASSERT_TRUE(vo::test::write_raw(client, chunk(0x10000000, 0, std::string(36, 'x'))));
    // A message read whole between two chunks: once it is delivered, the
    // chunk before it has been taken.
    ASSERT_TRUE(vo::test::write_raw(client, "mark"));
    ASSERT_TRUE(eventually([&] { return server.delivered().messages.load() == 1; }));

    const std::size_t held = vo::test::committed_bytes() - before;
    EXPECT_LT(held, 16 * mib) << "committed for a message of 36 bytes so far, declared as 256 MiB";
    ASSERT_TRUE(vo::test::write_raw(client, vo::test::close_signal_bytes));
    EXPECT_TRUE(eventually([&] { return server.delivered().notices.load() == 1; }));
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
