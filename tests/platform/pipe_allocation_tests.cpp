// Runs in a process whose every allocation is a region of the guard-page
// allocator, so that counting region allocations counts every allocation of
// the pipes' backend, its service thread included.
#include "common/os_error.h"
#include "common/pipe_constants.h"
#include "platform/fault_injection.h"
#include "platform/hold_points.h"
#include "platform/platform.h"
#include "support/eventually.h"
#include "support/outage.h"
#include "support/pipe_end.h"
#include "support/unique_name.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace vp = vo::platform;
namespace injection = vo::platform::fault_injection;
namespace holds = vo::platform::hold_points;

// One message from the client to the server: written, counted by the
// server's peek as soon as the write has returned, and read whole.
bool exchange(vp::handle client, vp::handle server, const std::vector<char>& message, std::uint32_t size,
              std::vector<char>& buffer)
{
    std::uint32_t count = 0;
    if (!vp::write_pipe(client, message.data(), size, count) || count != size)
        return false;
    std::uint32_t available = 0;
    if (!vp::peek_pipe(server, available) || available != size)
        return false;
    const auto buffer_size = static_cast<std::uint32_t>(buffer.size());
    const bool read = size > 0 ? vp::read_pipe(server, buffer.data(), buffer_size, count)
                               : vp::read_pipe_if_waiting(server, buffer.data(), buffer_size, count);
    return read && count == size;
}

TEST(WarmPipe, MessagesAllocateNothingOnceTheConnectionIsWarm)
{
    const auto path = vo::test::pipe_path(vo::test::unique_pipe_name());
    vo::test::pipe_end server(vp::create_pipe_instance(path.c_str(), vp::pipe_instance_kind::first));
    ASSERT_TRUE(server.valid()) << vp::last_error();
    vo::test::pipe_end client(vp::open_pipe(path.c_str()));
    ASSERT_TRUE(client.valid()) << vp::last_error();
    ASSERT_FALSE(vp::connect_pipe(server));
    ASSERT_EQ(vp::last_error(), vo::os_error::pipe_connected);

    const std::uint32_t sizes[] = {1, 0, 100, 64 * 1024 + 3, vo::PIPE_BUFFER_SIZE};
    const std::vector<char> message(vo::PIPE_BUFFER_SIZE, 'm');
    std::vector<char> buffer(vo::PIPE_BUFFER_SIZE);
    for (const std::uint32_t size : sizes)
        ASSERT_TRUE(exchange(client, server, message, size, buffer)) << size << " bytes, warming: " << vp::last_error();

    // Nothing in the counted stretch but the pipe calls: the results are
    // looked at after it.
    constexpr int rounds = 20;
    int exchanged = 0;
    const std::uint64_t before = injection::calls(injection::operation::region_allocation);
    for (int round = 0; round < rounds; ++round)
        for (const std::uint32_t size : sizes)
            exchanged += exchange(client, server, message, size, buffer) ? 1 : 0;
    const std::uint64_t allocations = injection::calls(injection::operation::region_allocation) - before;

    EXPECT_EQ(exchanged, rounds * static_cast<int>(std::size(sizes)));
    EXPECT_EQ(allocations, 0u) << "over " << exchanged << " messages";
}

#if !defined(_WIN32)

// The server's side of `rounds` connections, on a thread made before they
// are counted: each time it listens, reads one message and disconnects.
class serving_rounds {
public:
    serving_rounds(vp::handle server, int rounds) : m_buffer(vo::PIPE_BUFFER_SIZE), m_thread([this, server, rounds] {
        for (int round = 0; round < rounds; ++round) {
            std::uint32_t count = 0;
            const bool connected = vp::connect_pipe(server) || vp::last_error() == vo::os_error::pipe_connected;
            const bool read = connected && vp::read_pipe(server, m_buffer.data(), vo::PIPE_BUFFER_SIZE, count);
            if (!vp::disconnect_pipe(server) || !read)
                break;
            m_read_bytes += count;
            ++m_served;
        }
    })
    {
    }
    ~serving_rounds() { m_thread.join(); }
    int served() const { return m_served.load(); }
    std::uint64_t read_bytes() const { return m_read_bytes.load(); }

private:
    std::vector<char> m_buffer;
    std::atomic<std::uint64_t> m_read_bytes{0};
    std::atomic<int> m_served{0};
    std::thread m_thread;
};

// A client of `path` that opens once the server listens, writes `message`
// and leaves once the server has served `round` connections before it and
// this one.
bool connect_write_and_leave(const std::string& path, const serving_rounds& server, int round,
                             const std::vector<char>& message)
{
    vp::handle client = vp::invalid_handle;
    if (!vo::test::eventually([&] { return vp::is_valid(client = vp::open_pipe(path.c_str())); }))
        return false;
    std::uint32_t count = 0;
    const auto size = static_cast<std::uint32_t>(message.size());
    const bool written = vp::write_pipe(client, message.data(), size, count) && count == size;
    const bool served = vo::test::eventually([&] { return server.served() > round; });
    vp::close_handle(client);
    return written && served;
}

// What a connection allocates, its client end in this process included: the
// client's handle object and its entry in the handle table, the channel of
// each end, each in one region with its count, and the server end's inbox
// store, which goes with the connection so that nothing of it is held
// between connections. The inbox's first ring of lengths lies in its
// channel, and the service thread's lists keep their room.
TEST(ReusedInstance, AConnectionTakesItsEndsChannelsAndNothingMore)
{
    const auto path = vo::test::pipe_path(vo::test::unique_pipe_name());
    vo::test::pipe_end server(vp::create_pipe_instance(path.c_str(), vp::pipe_instance_kind::first));
    ASSERT_TRUE(server.valid()) << vp::last_error();
    const std::vector<char> message(vo::PIPE_BUFFER_SIZE - 1000, 'r');
    constexpr int counted = 5;
    serving_rounds serving(server, 1 + counted);
    ASSERT_TRUE(connect_write_and_leave(path, serving, 0, message)) << "warming: " << vp::last_error();

    // Nothing in the counted stretch but the connections: their results are
    // looked at after it.
    int connections = 0;
    const std::uint64_t before = injection::calls(injection::operation::region_allocation);
    for (int round = 1; round <= counted; ++round)
        connections += connect_write_and_leave(path, serving, round, message) ? 1 : 0;
    const std::uint64_t allocations = injection::calls(injection::operation::region_allocation) - before;

    EXPECT_EQ(connections, counted);
    EXPECT_EQ(serving.read_bytes(), message.size() * (1 + counted));
    EXPECT_EQ(allocations, 5u * counted);
}

struct refused_instance {
    vp::handle handle;
    std::uint32_t error;
};

// Creates an instance of `path` while the POSIX backend's service thread,
// held just before it lists the new instance, finds no memory to list it.
refused_instance create_while_the_listing_fails(const std::string& path)
{
    holds::hold(holds::point::service_listing);
    refused_instance created{vp::invalid_handle, 0};
    std::thread adding([&] {
        created.handle = vp::create_pipe_instance(path.c_str(), vp::pipe_instance_kind::first);
        created.error = vp::last_error();
    });
    const bool held = vo::test::eventually([] { return holds::waiting(holds::point::service_listing) == 1; });
    injection::fail(injection::operation::region_allocation, injection::forever);
    holds::release(holds::point::service_listing);
    adding.join();
    injection::clear();
    EXPECT_TRUE(held) << "the service thread never came to list the instance";
    return created;
}

// Whether a client reaches the instance of `path`.
bool takes_a_client(const std::string& path)
{
    const vp::handle client = vp::open_pipe(path.c_str());
    const bool reached = vp::is_valid(client);
    if (reached)
        vp::close_handle(client);
    return reached;
}

#endif

// The POSIX backend's service thread lists again whenever an instance or a
// connection comes or goes, and needs memory when its lists outgrow the room
// they have kept. Made to run out of memory there, it
// refuses the new instance with 8 and goes on serving what it had, or, when
// it had nothing listed yet, serves the next instance; no exception leaves
// it.
TEST(ServiceWithoutMemory, RefusesTheInstanceItCannotListAndServesTheOthers)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Win32 pipes need no service thread of the process";
#else
    const auto served = vo::test::pipe_path(vo::test::unique_pipe_name("served"));
    const vp::handle instance = vp::create_pipe_instance(served.c_str(), vp::pipe_instance_kind::first);
    ASSERT_TRUE(vp::is_valid(instance));

    const auto refused = create_while_the_listing_fails(vo::test::pipe_path(vo::test::unique_pipe_name("refused")));
    EXPECT_FALSE(vp::is_valid(refused.handle));
    EXPECT_EQ(refused.error, vo::os_error::not_enough_memory);
    EXPECT_TRUE(takes_a_client(served)) << vp::last_error();
    vp::close_handle(instance);
#endif
}

TEST(ServiceWithoutMemory, RefusesAFirstInstanceItCannotListAndServesTheNext)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Win32 pipes need no service thread of the process";
#else
    const auto path = vo::test::pipe_path(vo::test::unique_pipe_name());
    const auto refused = create_while_the_listing_fails(path);
    EXPECT_FALSE(vp::is_valid(refused.handle));
    EXPECT_EQ(refused.error, vo::os_error::not_enough_memory);

    const vp::handle instance = vp::create_pipe_instance(path.c_str(), vp::pipe_instance_kind::first);
    ASSERT_TRUE(vp::is_valid(instance)) << vp::last_error();
    EXPECT_TRUE(takes_a_client(path)) << vp::last_error();
    vp::close_handle(instance);
#endif
}

// A connection that its server has already read from must outlive an outage
// of memory that meets the service thread before it has listed that
// connection (a thread slow to catch up, as on a loaded machine): the thread
// is held where it would list the new connection, the server reads the
// client's first message by its own take, and only then is memory taken
// away and the thread let go. The connection goes on, and a message written
// during the outage is read during it, since nothing of it needs memory.
TEST(ServiceWithoutMemory, KeepsAServedConnectionThatItHasNotListedYet)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Win32 pipes need no service thread of the process";
#else
    const auto path = vo::test::pipe_path(vo::test::unique_pipe_name());
    vo::test::pipe_end server(vp::create_pipe_instance(path.c_str(), vp::pipe_instance_kind::first));
    ASSERT_TRUE(server.valid()) << vp::last_error();

    holds::hold(holds::point::service_listing);
    vo::test::pipe_end client(vp::open_pipe(path.c_str()));
    const bool held = vo::test::eventually([] { return holds::waiting(holds::point::service_listing) == 1; });
    if (!held || !client.valid())
        holds::release(holds::point::service_listing);
    ASSERT_TRUE(client.valid()) << vp::last_error();
    ASSERT_TRUE(held) << "the service thread never came to list the new connection";
    ASSERT_FALSE(vp::connect_pipe(server));
    ASSERT_EQ(vp::last_error(), vo::os_error::pipe_connected);

    const std::vector<char> first(5, 'f');
    const std::vector<char> kept(4, 'k');
    std::vector<char> buffer(64);
    const bool first_exchanged = exchange(client, server, first, 5, buffer);
    if (!first_exchanged)
        holds::release(holds::point::service_listing);
    ASSERT_TRUE(first_exchanged) << vp::last_error();

    // Nothing in the outage allocates on this thread: its results are looked
    // at once memory is back.
    const std::uint64_t passes_before = holds::passes(holds::point::service_listing);
    injection::fail(injection::operation::region_allocation, injection::forever);
    holds::release(holds::point::service_listing);
    // A second pass follows only the end of the first, failed, listing.
    const bool listing_tried =
        vo::test::eventually([&] { return holds::passes(holds::point::service_listing) >= passes_before + 2; });
    const bool kept_exchanged = exchange(client, server, kept, 4, buffer);
    const std::uint32_t kept_error = kept_exchanged ? 0 : vp::last_error();
    injection::clear();

    EXPECT_TRUE(listing_tried);
    EXPECT_TRUE(kept_exchanged) << "the connection was ended: " << kept_error;
    EXPECT_TRUE(exchange(client, server, first, 5, buffer)) << "once memory is back: " << vp::last_error();
#endif
}

// Closing an instance needs no memory of the service thread: with every
// allocation failing, the thread cannot list the removal, takes the instance
// out of its lists in place, and the close returns within the outage.
TEST(ServiceWithoutMemory, ClosesAnInstanceWhileItCannotList)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Win32 pipes need no service thread of the process";
#else
    const auto closed_path = vo::test::pipe_path(vo::test::unique_pipe_name("closed"));
    const auto kept_path = vo::test::pipe_path(vo::test::unique_pipe_name("kept"));
    const vp::handle closed = vp::create_pipe_instance(closed_path.c_str(), vp::pipe_instance_kind::first);
    vo::test::pipe_end kept(vp::create_pipe_instance(kept_path.c_str(), vp::pipe_instance_kind::first));
    ASSERT_TRUE(vp::is_valid(closed));
    ASSERT_TRUE(kept.valid());

    const bool closed_in_outage = vo::test::ends_while_memory_is_out([&] { vp::close_handle(closed); });

    EXPECT_TRUE(closed_in_outage) << "the close waited for memory";
    vo::test::pipe_end client(vp::open_pipe(kept_path.c_str()));
    EXPECT_TRUE(client.valid()) << "the other instance is still served: " << vp::last_error();
#endif
}

}  // namespace
