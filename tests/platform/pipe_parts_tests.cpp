// A message written from two parts: what the reader gets is one message, the
// parts' bytes joined, and a failure is the one a write of those bytes has.
#include "common/os_error.h"
#include "platform/platform.h"
#include "support/pipe_end.h"
#include "support/test_bytes.h"
#include "support/unique_name.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace vp = vo::platform;
namespace err = vo::os_error;
using namespace std::chrono_literals;
using vo::test::pipe_end;

constexpr auto deadline = 20s;
constexpr std::uint32_t mebibyte = 0x100000;

std::uint32_t outcome(bool ok) { return ok ? err::success : vp::last_error(); }

struct connection {
    pipe_end server;
    pipe_end client;
};

connection connect_pair(const std::string& suffix)
{
    const std::string path = vo::test::pipe_path(vo::test::unique_pipe_name(suffix));
    connection pair{pipe_end(vp::create_pipe_instance(path.c_str(), vp::pipe_instance_kind::first)), pipe_end{}};
    if (!pair.server.valid()) {
        ADD_FAILURE() << "creating " << path << " failed with " << vp::last_error();
        return pair;
    }
    pair.client = pipe_end(vp::open_pipe(path.c_str()));
    if (!pair.client.valid())
        ADD_FAILURE() << "opening " << path << " failed with " << vp::last_error();
    else
        EXPECT_EQ(outcome(vp::connect_pipe(pair.server)), err::pipe_connected);
    return pair;
}

// The room the parts are joined in where the system needs one, as a caller
// makes it: null where it is not needed.
std::unique_ptr<char[]> room_for(std::size_t size)
{
    if (!vp::write_parts_joined_in_room)
        return nullptr;
    return std::make_unique<char[]>(size == 0 ? 1 : size);
}

struct write_result {
    std::uint32_t error;
    std::uint32_t written;
};

write_result write_parts(vp::handle end, const std::string& head, const std::string& body, void* room)
{
    std::uint32_t written = 0xDEAD;
    const bool ok = vp::write_pipe_parts(end, head.data(), static_cast<std::uint32_t>(head.size()), body.data(),
                                         static_cast<std::uint32_t>(body.size()), room, written);
    return {outcome(ok), written};
}

// One message read by the server end into a buffer of `size` bytes.
std::string read_one(vp::handle server, std::uint32_t size, std::uint32_t& error)
{
    std::string buffer(size == 0 ? 1 : size, '\0');
    std::uint32_t count = 0;
    error = outcome(vp::read_pipe(server, buffer.data(), size, count));
    buffer.resize(count);
    return buffer;
}

// Head and body sizes: small and empty parts, a chunk header before a slice,
// and parts that together pass the pipe's buffer, which a write can hand over
// only while the reader takes it.
TEST(PipeWriteParts, ArriveAsOneMessageByteForByte)
{
    struct parts_case {
        const char* name;
        std::uint32_t head;
        std::uint32_t body;
    };
    const parts_case cases[] = {
        {"both empty", 0, 0},
        {"head only", 20, 0},
        {"body only", 0, 64},
        {"header and payload", 20, 100},
        {"one whole chunk", 20, vo::PIPE_CHUNK_DATA_SIZE},
        {"large parts", 3 * mebibyte + 7, 2 * mebibyte + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = connect_pair("parts");
        ASSERT_TRUE(pair.client.valid());
        const std::string joined = vo::test::pattern(c.head + c.body);
        const std::string head = joined.substr(0, c.head);
        const std::string body = joined.substr(c.head);
        const auto room = room_for(joined.size());

        const vp::handle server = pair.server;
        auto reader = std::async(std::launch::async, [server, &joined] {
            std::uint32_t first_error = 0;
            std::uint32_t next_error = 0;
            std::string first = read_one(server, static_cast<std::uint32_t>(joined.size()) + 16, first_error);
            std::string next = read_one(server, 64, next_error);
            return std::vector<std::string>{std::to_string(first_error), first, std::to_string(next_error), next};
        });
        const write_result wrote = write_parts(pair.client, head, body, room.get());
        EXPECT_EQ(wrote.error, err::success);
        EXPECT_EQ(wrote.written, joined.size());
        // A message after it shows where the first one ended.
        EXPECT_TRUE(vo::test::write_raw(pair.client, "next"));
        if (reader.wait_for(deadline) != std::future_status::ready) {
            pair.server.reset();  // ends the read, so that the test fails instead of hanging
            reader.wait();
            FAIL() << "the message did not arrive";
        }
        const auto read = reader.get();
        EXPECT_EQ(read[0], "0");
        EXPECT_EQ(read[1].size(), joined.size());
        EXPECT_TRUE(read[1] == joined) << "the bytes differ";
        EXPECT_EQ(read[2], "0");
        EXPECT_EQ(read[3], "next");
    }
}

// The failures of write_pipe, for the same cases, and the calls refused
// before anything is written.
TEST(PipeWriteParts, FailsAsAWriteOfTheJoinedBytes)
{
    const std::string head(20, 'h');
    const std::string body(100, 'b');
    const auto room = room_for(head.size() + body.size());
    {
        auto pair = connect_pair("parts-disconnected");
        ASSERT_TRUE(pair.client.valid());
        EXPECT_EQ(outcome(vp::disconnect_pipe(pair.server)), err::success);
        const write_result wrote = write_parts(pair.client, head, body, room.get());
        EXPECT_EQ(wrote.error, err::pipe_not_connected);
        EXPECT_EQ(wrote.written, 0u);
        EXPECT_EQ(write_parts(pair.server, head, body, room.get()).error, err::pipe_not_connected);
    }
    {
        auto pair = connect_pair("parts-closed");
        ASSERT_TRUE(pair.client.valid());
        pair.server.reset();
        const write_result wrote = write_parts(pair.client, head, body, room.get());
        EXPECT_EQ(wrote.error, err::no_data);
        EXPECT_EQ(wrote.written, 0u);
    }
    {
        const std::string path = vo::test::pipe_path(vo::test::unique_pipe_name("parts-invalid"));
        const vp::handle closed = vp::create_pipe_instance(path.c_str(), vp::pipe_instance_kind::first);
        ASSERT_TRUE(vp::is_valid(closed));
        ASSERT_TRUE(vp::close_handle(closed));
        EXPECT_EQ(write_parts(closed, head, body, room.get()).error, err::invalid_handle);
    }
    {
        auto pair = connect_pair("parts-refused");
        ASSERT_TRUE(pair.client.valid());
        std::uint32_t written = 0xDEAD;
        // Sizes whose sum does not fit a message's length: refused before any
        // byte is read, so the pointers are never followed.
        EXPECT_EQ(outcome(vp::write_pipe_parts(pair.client, head.data(), 0xFFFFFFF0u, body.data(), 0x20u,
                                               room.get(), written)),
                  err::invalid_parameter);
        EXPECT_EQ(written, 0u);
        if (vp::write_parts_joined_in_room) {
            EXPECT_EQ(outcome(vp::write_pipe_parts(pair.client, head.data(), 20, body.data(), 100, nullptr, written)),
                      err::invalid_parameter);
        }
        // Nothing of the refused calls reached the reader.
        EXPECT_TRUE(vo::test::write_raw(pair.client, "after"));
        std::uint32_t error = 0;
        EXPECT_EQ(read_one(pair.server, 64, error), "after");
        EXPECT_EQ(error, err::success);
    }
}

}  // namespace
