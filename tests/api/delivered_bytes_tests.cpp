// Where a server's callback finds a message's bytes: whole, and ending just
// before a guard page, whether the message was read alone or behind others.
#include "api/test_server.h"
#include "common/pipe_constants.h"
#include "support/eventually.h"
#include "support/test_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct seen_delivery {
    std::string bytes;
    std::string name;
    bool ends_at_page = false;
};

struct delivery_record_log {
    std::mutex lock;
    std::vector<seen_delivery> data;
    int notices = 0;
};

std::int32_t VOPIPE_CALL record_where(std::uint32_t code, const void* data, std::uint32_t length, const char* name,
                                      void* context)
{
    auto& log = *static_cast<delivery_record_log*>(context);
    std::lock_guard locked(log.lock);
    if (code != PIPE_MSG_DATA) {
        ++log.notices;
        return 0;
    }
    const auto end = reinterpret_cast<std::uintptr_t>(data) + length;
    log.data.push_back({std::string(static_cast<const char*>(data), length), name,
                        end % vo::platform::page_size == 0});
    return 0;
}

struct size_case {
    const char* label;
    std::uint32_t size;
};

class DeliveredBytes : public testing::TestWithParam<size_case> {};

// Each size is sent alone (the peer waits for its delivery) and then twice
// behind a short message in one burst, so that the server finds more waiting
// than the message itself.
TEST_P(DeliveredBytes, EndJustBeforeAGuardPageWhetherReadAloneOrBehindOthers)
{
    const std::string name = vo::test::unique_pipe_name();
    delivery_record_log log;
    const std::uint32_t started = InitPipeServer(name.c_str(), record_where, &log);
    ASSERT_EQ(started, 0u);
    const std::string message = vo::test::pattern(GetParam().size);
    const std::vector<std::string> burst = {"short", message, message};
    {
        vo::test::pipe_end client = vo::test::open_client(name);
        ASSERT_TRUE(client.valid());
        ASSERT_TRUE(vo::test::write_raw(client, message));
        ASSERT_TRUE(vo::test::eventually([&] {
            std::lock_guard locked(log.lock);
            return log.data.size() == 1;
        }));
        for (const std::string& each : burst)
            ASSERT_TRUE(vo::test::write_raw(client, each));
    }
    ASSERT_TRUE(vo::test::eventually([&] {
        std::lock_guard locked(log.lock);
        return log.notices == 1;
    }));
    ClosePipeServer(name.c_str());
    std::lock_guard locked(log.lock);
    ASSERT_EQ(log.data.size(), 1 + burst.size());
    EXPECT_EQ(log.data[0].bytes, message);
    // The burst's deliveries run on the pool's workers side by side, so they
    // may reach the callback in any order.
    std::vector<std::string> burst_seen;
    for (std::size_t i = 1; i < log.data.size(); ++i)
        burst_seen.push_back(log.data[i].bytes);
    std::vector<std::string> burst_sent = burst;
    std::sort(burst_seen.begin(), burst_seen.end());
    std::sort(burst_sent.begin(), burst_sent.end());
    EXPECT_TRUE(burst_seen == burst_sent) << "the burst's deliveries are not the messages of the burst";
    for (std::size_t i = 0; i < log.data.size(); ++i) {
        EXPECT_EQ(log.data[i].name, name) << "delivery " << i;
        EXPECT_TRUE(log.data[i].ends_at_page) << "delivery " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DeliveredBytes,
    testing::Values(size_case{"OneByte", 1}, size_case{"AFrameHeader", vo::PIPE_FRAME_HEADER_SIZE},
                    size_case{"OneMoreThanAFrameHeader", vo::PIPE_FRAME_HEADER_SIZE + 1},
                    size_case{"APageAndOne", 4097}, size_case{"OneMebibyte", 1024 * 1024},
                    size_case{"TheWholeReceiveBuffer", vo::PIPE_BUFFER_SIZE}),
    [](const testing::TestParamInfo<size_case>& info) { return std::string(info.param.label); });

}  // namespace
