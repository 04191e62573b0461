// Runs in a process whose every allocation is a region of the guard-page
// allocator: what memory a message sent in chunks takes. Where the system
// gathers a chunk's header and payload itself (POSIX), a send takes none, so
// it goes through while no allocation can succeed; where a message must be
// one buffer (Win32), it takes one room for all its chunks.
#include "common/os_error.h"
#include "common/pipe_constants.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "support/pipe_end.h"
#include "support/unique_name.h"
#include "transport/pipe_ends.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

namespace vp = vo::platform;
namespace injection = vo::platform::fault_injection;

// Three chunks: two whole ones and one of a byte.
constexpr std::uint32_t message_length = 2 * vo::PIPE_CHUNK_DATA_SIZE + 1;
constexpr std::size_t chunks = 3;

// Reads the server end's messages on a thread of its own, into memory made
// before it starts, until the client has gone, and keeps their lengths.
class message_lengths {
public:
    explicit message_lengths(vp::handle server) : m_buffer(vo::PIPE_BUFFER_SIZE), m_thread([this, server] {
        for (auto& length : m_lengths) {
            std::uint32_t count = 0;
            if (!vp::read_pipe(server, m_buffer.data(), static_cast<std::uint32_t>(m_buffer.size()), count))
                return;
            length = count;
            ++m_read;
        }
    })
    {
    }
    // The lengths of what was read, once the client has gone.
    std::vector<std::uint32_t> lengths()
    {
        m_thread.join();
        return {m_lengths.begin(), m_lengths.begin() + static_cast<std::ptrdiff_t>(m_read)};
    }

private:
    std::vector<char> m_buffer;
    std::array<std::uint32_t, 2 * chunks + 2> m_lengths{};
    std::size_t m_read = 0;
    std::thread m_thread;
};

TEST(ChunkedSend, TakesNoMemoryWhereTheSystemGathersAndOneRoomPerSendWhereItJoins)
{
    const auto path = vo::test::pipe_path(vo::test::unique_pipe_name());
    vo::test::pipe_end server(vp::create_pipe_instance(path.c_str(), vp::pipe_instance_kind::first));
    ASSERT_TRUE(server.valid()) << vp::last_error();
    vo::test::pipe_end client(vp::open_pipe(path.c_str()));
    ASSERT_TRUE(client.valid()) << vp::last_error();
    ASSERT_FALSE(vp::connect_pipe(server));
    ASSERT_EQ(vp::last_error(), vo::os_error::pipe_connected);
    const std::vector<char> message(message_length, 'c');
    const std::vector<std::uint32_t> chunk_lengths = {vo::PIPE_BUFFER_SIZE, vo::PIPE_BUFFER_SIZE,
                                                      vo::PIPE_FRAME_HEADER_SIZE + 1};
    const char last[] = "last";
    injection::skip_write_pauses(true);

    message_lengths reader(server);
    // Nothing in the stretch without memory but the send: its results are
    // looked at after it.
    injection::fail(injection::operation::region_allocation, injection::forever);
    const std::uint32_t without_memory = VoWritePipe(client, message.data(), message_length);
    injection::clear();
    const std::uint64_t before = injection::calls(injection::operation::region_allocation);
    const std::uint32_t with_memory = VoWritePipe(client, message.data(), message_length);
    const std::uint64_t allocations = injection::calls(injection::operation::region_allocation) - before;
    // A last message shows where the sends ended, and the client's close
    // ends the reader.
    std::uint32_t written = 0;
    EXPECT_TRUE(vp::write_pipe(client, last, sizeof last, written));
    client.reset();
    const std::vector<std::uint32_t> lengths = reader.lengths();
    injection::skip_write_pauses(false);

    std::vector<std::uint32_t> expected = chunk_lengths;
    if (vp::write_parts_joined_in_room) {
        EXPECT_EQ(without_memory, vo::os_error::not_enough_memory) << "and nothing written";
        EXPECT_EQ(allocations, 1u) << "one room for every chunk of the send";
    } else {
        EXPECT_EQ(without_memory, vo::os_error::success);
        EXPECT_EQ(allocations, 0u);
        expected.insert(expected.end(), chunk_lengths.begin(), chunk_lengths.end());
    }
    EXPECT_EQ(with_memory, vo::os_error::success);
    expected.push_back(sizeof last);
    EXPECT_EQ(lengths, expected);
}

}  // namespace
