// Named pipes as the platform layer gives them: every result and error number
// that the library relies on, the same on Win32 and on the POSIX emulation.
#include "common/os_error.h"
#include "common/pipe_constants.h"
#include "platform/hold_points.h"
#include "platform/platform.h"
#include "support/eventually.h"
#include "support/name_spellings.h"
#include "support/test_bytes.h"
#include "support/pipe_end.h"
#include "support/unique_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace vp = vo::platform;
namespace err = vo::os_error;
using namespace std::chrono_literals;
using vo::test::pipe_path;
using vo::test::unique_pipe_name;

// How long a test waits for something that should happen; failures show as
// a missed deadline, never as a hung test.
constexpr auto deadline = 10s;
// Loose bound for the calls that must not wait.
constexpr auto at_once = 1s;
// Time given to a call that must block before the test checks that it has not
// returned yet.
constexpr auto settle = 300ms;

using vo::test::pipe_end;

// Outcomes that no system call gives: a call that was still blocked at the
// deadline, and a write that took only part of its message.
constexpr std::uint32_t still_blocked = 0xFFFFFFFF;
constexpr std::uint32_t short_write = 0xFFFFFFFE;

// A call's outcome: 0 when it succeeded, otherwise the error it left.
struct error_code {
    error_code(std::uint32_t number) : value(number) {}  // compared with the error numbers as they are
    bool operator==(const error_code&) const = default;
    std::uint32_t value;
};

std::ostream& operator<<(std::ostream& out, error_code error)
{
    if (error.value == still_blocked)
        return out << "still blocked at the deadline";
    if (error.value == short_write)
        return out << "a short write";
    return out << error.value;
}

error_code outcome(bool ok) { return ok ? err::success : vp::last_error(); }

pipe_end create_instance(const std::string& path, vp::pipe_instance_kind kind = vp::pipe_instance_kind::first)
{
    pipe_end server(vp::create_pipe_instance(path.c_str(), kind));
    if (!server.valid())
        ADD_FAILURE() << "creating an instance of " << path << " failed with " << vp::last_error();
    return server;
}

pipe_end open_client(const std::string& path)
{
    pipe_end client(vp::open_pipe(path.c_str()));
    if (!client.valid())
        ADD_FAILURE() << "opening " << path << " failed with " << vp::last_error();
    return client;
}

// The error of an open that should fail (0 if it succeeded), and whether it
// returned at once.
struct failed_open {
    error_code error;
    bool at_once;
    bool operator==(const failed_open&) const = default;
};

std::ostream& operator<<(std::ostream& out, const failed_open& open)
{
    return out << "{error " << open.error << (open.at_once ? ", at once}" : ", slow}");
}

// Opens a client once the instance listens again: an open that comes too
// early fails with 231.
pipe_end open_when_listening(const std::string& path)
{
    const auto limit = std::chrono::steady_clock::now() + deadline;
    pipe_end client(vp::open_pipe(path.c_str()));
    while (!client.valid() && vp::last_error() == err::pipe_busy && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(10ms);
        client = pipe_end(vp::open_pipe(path.c_str()));
    }
    if (!client.valid())
        ADD_FAILURE() << "opening " << path << " failed with " << vp::last_error();
    return client;
}

failed_open try_open(const std::string& path)
{
    const auto start = std::chrono::steady_clock::now();
    pipe_end client(vp::open_pipe(path.c_str()));
    const error_code error = client.valid() ? err::success : vp::last_error();
    return {error, std::chrono::steady_clock::now() - start < at_once};
}

// A blocking call on its own thread. If it does not return in time the
// thread is let go: it returns once the test closes the pipe's handles, and
// the test fails on the missed deadline instead of hanging.
template <class Result>
class background_call {
public:
    explicit background_call(std::function<Result()> call) : m_state(std::make_shared<state>())
    {
        m_thread = std::thread([state = m_state, call = std::move(call)] {
            Result result = call();
            const std::lock_guard lock(state->mutex);
            state->result = std::move(result);
            state->done.notify_all();
        });
    }
    background_call(const background_call&) = delete;
    background_call& operator=(const background_call&) = delete;
    ~background_call()
    {
        if (wait(0ms))
            m_thread.join();
        else
            m_thread.detach();
    }

    // The call's result once it has returned, or nothing after `limit`.
    std::optional<Result> wait(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_state->mutex);
        m_state->done.wait_for(lock, limit, [&] { return m_state->result.has_value(); });
        return m_state->result;
    }

private:
    struct state {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result> result;
    };
    std::shared_ptr<state> m_state;
    std::thread m_thread;
};

// The result of `call` once it has returned, waited for while `count` grows:
// nothing once `count` has stood still for a whole deadline. A call that does
// many steps thus takes as long as the machine needs, and only a stuck one
// fails.
template <class Result>
std::optional<Result> wait_while_counting(background_call<Result>& call, const std::atomic<std::size_t>& count)
{
    std::size_t last = count.load();
    auto moved = std::chrono::steady_clock::now();
    for (;;) {
        if (auto result = call.wait(settle))
            return result;
        const std::size_t now = count.load();
        if (now != last) {
            last = now;
            moved = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - moved > deadline) {
            return std::nullopt;
        }
    }
}

template <class Call>
auto within_deadline(Call call)
{
    background_call<decltype(call())> running(std::move(call));
    return running.wait(deadline);
}

error_code connect(vp::handle server)
{
    return within_deadline([server] { return outcome(vp::connect_pipe(server)); }).value_or(still_blocked);
}

// One write, as long as it takes.
error_code write_now(vp::handle end, std::string_view message)
{
    std::uint32_t written = 0;
    const auto size = static_cast<std::uint32_t>(message.size());
    const error_code error = outcome(vp::write_pipe(end, message.data(), size, written));
    return error == err::success && written != size ? short_write : error;
}

error_code write_message(vp::handle end, std::string_view message)
{
    return within_deadline([end, message = std::string(message)] { return write_now(end, message); })
        .value_or(still_blocked);
}

struct read_result {
    error_code error;
    std::string data;
    bool operator==(const read_result&) const = default;
};

std::ostream& operator<<(std::ostream& out, const read_result& read)
{
    out << "{error " << read.error << ", " << read.data.size() << " bytes";
    if (read.data.size() <= 64)
        out << " \"" << read.data << "\"";
    return out << "}";
}

using read_call = bool (*)(vp::handle, void*, std::uint32_t, std::uint32_t&);

// One read, as long as it takes.
read_result read_now(vp::handle end, std::uint32_t size = 64, read_call read = vp::read_pipe)
{
    std::string buffer(size, '\0');
    std::uint32_t count = 0;
    const error_code error = outcome(read(end, buffer.data(), size, count));
    buffer.resize(std::min(count, size));
    return {error, std::move(buffer)};
}

read_result read_message(vp::handle end, std::uint32_t size = 64)
{
    return within_deadline([end, size] { return read_now(end, size); }).value_or(read_result{still_blocked, ""});
}

// `count` empty messages written, in one call that must end by the deadline.
error_code write_empty_messages(vp::handle end, std::size_t count)
{
    return within_deadline([end, count] {
               for (std::size_t n = 0; n < count; ++n) {
                   const error_code error = write_now(end, "");
                   if (error != err::success)
                       return error;
               }
               return error_code(err::success);
           })
        .value_or(still_blocked);
}

// How many of `count` reads in a row, in one call that must end by the
// deadline, gave an empty message.
std::size_t read_empty_messages(vp::handle end, std::size_t count)
{
    return within_deadline([end, count] {
               std::size_t n = 0;
               while (n < count && read_now(end) == read_result{err::success, ""})
                   ++n;
               return n;
           })
        .value_or(0);
}

// A read that must not wait, on a server end.
read_result read_if_waiting(vp::handle server, std::uint32_t size = 64)
{
    const read_call read = [](vp::handle end, void* buffer, std::uint32_t room, std::uint32_t& count) {
        return vp::read_pipe_if_waiting(end, buffer, room, count);
    };
    return within_deadline([server, size, read] { return read_now(server, size, read); })
        .value_or(read_result{still_blocked, ""});
}

struct peek_result {
    error_code error;
    std::uint32_t available;
    bool operator==(const peek_result&) const = default;
};

std::ostream& operator<<(std::ostream& out, const peek_result& peek)
{
    return out << "{error " << peek.error << ", " << peek.available << " available}";
}

using peek_call = bool (*)(vp::handle, std::uint32_t&);

peek_result peek(vp::handle end, peek_call count = vp::peek_pipe)
{
    std::uint32_t available = 0;
    const bool ok = count(end, available);
    return ok ? peek_result{err::success, available} : peek_result{vp::last_error(), 0};
}

peek_result peek_message(vp::handle end) { return peek(end, vp::peek_pipe_message); }

using vo::test::pattern;

class NamedPipe : public testing::Test {
protected:
    static std::string path(const std::string& suffix = "") { return pipe_path(unique_pipe_name(suffix)); }
};

// An instance with a client on it, the client opened before the server's
// connect as the library does it.
struct connection {
    pipe_end server;
    pipe_end client;
};

connection connect_pair(const std::string& path)
{
    connection pair{create_instance(path), pipe_end{}};
    if (pair.server.valid()) {
        pair.client = open_client(path);
        EXPECT_EQ(connect(pair.server), err::pipe_connected);
    }
    return pair;
}

TEST_F(NamedPipe, OpenFailsWithFileNotFoundAtOnceWhileTheNameHasNoInstance)
{
    EXPECT_EQ(try_open(path("never-created")), (failed_open{err::file_not_found, true}));

    // An instance leaves its name when its server end is closed, even while
    // a client still holds the other end.
    const auto gone = path("closed");
    auto pair = connect_pair(gone);
    ASSERT_TRUE(pair.client.valid());
    pair.server.reset();
    EXPECT_EQ(try_open(gone), (failed_open{err::file_not_found, true}));

    const auto idle = path("closed-idle");
    create_instance(idle).reset();
    EXPECT_EQ(try_open(idle), (failed_open{err::file_not_found, true}));
}

// The namespace ignores the case of every letter of a name, ASCII or not:
// a client opened under one spelling reaches the instance of another.
TEST_F(NamedPipe, OpenReachesTheInstanceOfTheNameInAnyCase)
{
    std::vector<std::pair<std::string, std::string>> spellings = {
        {path("ascii"), vo::test::swapped_ascii_case(path("ascii"))}};
    const auto beyond_ascii = vo::test::letters_beyond_ascii();
    if (beyond_ascii)
        spellings.emplace_back(path(beyond_ascii->first), path(beyond_ascii->second));
    for (const auto& [created, opened] : spellings) {
        SCOPED_TRACE(opened);
        auto server = create_instance(created);
        ASSERT_TRUE(server.valid());
        auto client = open_client(opened);
        ASSERT_TRUE(client.valid()) << "open failed with " << vp::last_error();
        EXPECT_EQ(connect(server), err::pipe_connected);
    }
    if (!beyond_ascii)
        GTEST_SKIP() << "the code page of the file functions has no letters beyond ASCII";
}

// How the registry tells one pipe from another: as the namespace does.
TEST(PipeName, SameNameIgnoresTheCaseOfEveryLetterAndNothingElse)
{
    struct name_pair {
        std::string first;
        std::string second;
        bool same;
    };
    std::vector<name_pair> pairs = {
        {"foo", "FOO", true},
        {"Foo-Bar_9", "fOO-bAR_9", true},
        {"foo", "foo ", false},
        {"foo", "fo", false},
        {"", "", true},
        {"a\\b", "A\\B", true},
#if !defined(_WIN32)
        // UTF-8: malformed bytes are compared as they are, even where a
        // code page would take them for letters (0xC3 and 0xE3 are "Ã" and
        // "ã" in Latin-1); code points above U+FFFF are not folded, as
        // Win32 folds UTF-16 units alone; a letter whose upper case does
        // not fold back to it keeps its own, as under Win32: dotless i is
        // not "I", micro is not Mu, final sigma is not Sigma.
        {"\xC3", "\xE3", false},
        {"x\xE4\xB8", "X\xE4\xB8", true},
        {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80", false},
        {"\xC4\xB1", "I", false},
        {"\xC2\xB5", "\xCE\x9C", false},
        {"\xCF\x82", "\xCE\xA3", false},
        {"\xCF\x83", "\xCE\xA3", true},            // sigma
        {"\xD1\x8F", "\xD0\xAF", true},            // ya
        {"\xE2\xB1\xA5", "\xC8\xBA", true},       // a with stroke: three bytes, its upper case two
#endif
    };
    if (const auto beyond_ascii = vo::test::letters_beyond_ascii())
        pairs.push_back({beyond_ascii->first, beyond_ascii->second, true});
    for (const auto& [first, second, same] : pairs) {
        SCOPED_TRACE(first + " / " + second);
        EXPECT_EQ(vp::same_pipe_name(first, second), same);
        EXPECT_EQ(vp::same_pipe_name(second, first), same);
    }
}

TEST_F(NamedPipe, OpenFailsWithPipeBusyAtOnceWhileNoInstanceListens)
{
    struct busy_case {
        const char* name;
        std::function<void(connection&)> make_busy;
    };
    const busy_case cases[] = {
        {"connected", [](connection&) {}},
        {"client-closed", [](connection& pair) { pair.client.reset(); }},
        {"disconnected",
         [](connection& pair) {
             EXPECT_EQ(outcome(vp::disconnect_pipe(pair.server)), err::success);
             pair.client.reset();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto name = path(c.name);
        auto pair = connect_pair(name);
        ASSERT_TRUE(pair.client.valid());
        c.make_busy(pair);
        EXPECT_EQ(try_open(name), (failed_open{err::pipe_busy, true}));
    }
}

// A first instance is refused with 5 while any instance of its name exists,
// whatever its state and spelling, and made again once none does.
TEST_F(NamedPipe, FirstInstanceIsRefusedWhileAnyInstanceOfTheNameExists)
{
    const auto name = unique_pipe_name("First");
    const auto path = pipe_path(name);
    const auto other_spelling = pipe_path(vo::test::swapped_ascii_case(name));
    auto first_outcome = [](const std::string& at) {
        pipe_end again(vp::create_pipe_instance(at.c_str(), vp::pipe_instance_kind::first));
        return again.valid() ? err::success : vp::last_error();
    };
    auto first = create_instance(path);
    ASSERT_TRUE(first.valid());
    EXPECT_EQ(first_outcome(path), err::access_denied) << "beside a listening instance";
    EXPECT_EQ(first_outcome(other_spelling), err::access_denied) << "under another spelling";
    auto client = open_client(path);
    ASSERT_TRUE(client.valid());
    EXPECT_EQ(first_outcome(path), err::access_denied) << "beside a busy instance";

    auto joined = create_instance(other_spelling, vp::pipe_instance_kind::another);
    ASSERT_TRUE(joined.valid());
    client.reset();
    first.reset();
    EXPECT_EQ(first_outcome(path), err::access_denied) << "beside an instance that joined later";
    joined.reset();
    EXPECT_EQ(first_outcome(path), err::success) << "once the name has no instance";
}

// The emulation takes a client that waits at an instance's door in steps:
// while it does, a later client is refused as by a busy instance, never let
// in behind the first.
TEST_F(NamedPipe, ClientWhileTheFirstIsBeingTakenFindsTheInstanceBusy)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Win32 connects a client to an instance in one step of the system: there is no moment between "
                    "a client's open and the instance's being taken";
#else
    namespace holds = vp::hold_points;
    const auto name = path();
    auto server = create_instance(name);
    holds::hold(holds::point::door_shut);
    auto first = open_client(name);
    const bool held = vo::test::eventually([] { return holds::waiting(holds::point::door_shut) == 1; });
    const failed_open second = try_open(name);
    holds::release(holds::point::door_shut);
    ASSERT_TRUE(held) << "nothing came to take the first client";
    EXPECT_EQ(second, (failed_open{err::pipe_busy, true}));
    ASSERT_TRUE(first.valid());
    EXPECT_EQ(connect(server), err::pipe_connected);
    EXPECT_EQ(write_message(first, "first"), err::success);
    EXPECT_EQ(read_message(server), (read_result{err::success, "first"}));
    EXPECT_EQ(try_open(name), (failed_open{err::pipe_busy, true}));
#endif
}

TEST_F(NamedPipe, ClientIsTakenBeforeConnectWhichThenReportsPipeConnected)
{
    const auto name = path();
    auto server = create_instance(name);
    auto client = open_client(name);
    ASSERT_TRUE(client.valid());
    EXPECT_EQ(connect(server), err::pipe_connected);

    EXPECT_EQ(peek(server), (peek_result{err::success, 0}));
    EXPECT_EQ(write_message(client, "ping"), err::success);
    EXPECT_EQ(read_message(server), (read_result{err::success, "ping"}));
    EXPECT_EQ(write_message(server, "pong"), err::success);
    EXPECT_EQ(peek(client), (peek_result{err::success, 4}));
    EXPECT_EQ(read_message(client), (read_result{err::success, "pong"}));
}

TEST_F(NamedPipe, ConnectWaitsForAClientThatOpensLater)
{
    const auto name = path();
    auto server = create_instance(name);
    background_call<error_code> listening([h = vp::handle(server)] { return outcome(vp::connect_pipe(h)); });
    ASSERT_EQ(listening.wait(settle), std::nullopt) << "connect did not wait for a client";
    auto client = open_client(name);
    EXPECT_EQ(listening.wait(deadline), err::success);
    EXPECT_EQ(write_message(client, "after connect"), err::success);
    EXPECT_EQ(read_message(server), (read_result{err::success, "after connect"}));
}

TEST_F(NamedPipe, ClientThatLeftBeforeConnectLeavesItsMessagesAndNeedsADisconnect)
{
    const auto name = path();
    auto server = create_instance(name);
    {
        auto client = open_client(name);
        ASSERT_TRUE(client.valid());
        EXPECT_EQ(write_message(client, "hello"), err::success);
        EXPECT_EQ(write_message(client, ""), err::success);
    }
    EXPECT_EQ(connect(server), err::no_data);
    EXPECT_EQ(peek(server), (peek_result{err::success, 5}));
    EXPECT_EQ(read_message(server), (read_result{err::success, "hello"}));
    EXPECT_EQ(read_message(server), (read_result{err::success, ""}));
    EXPECT_EQ(peek(server), (peek_result{err::broken_pipe, 0}));
    EXPECT_EQ(read_message(server), (read_result{err::broken_pipe, ""}));
    EXPECT_EQ(connect(server), err::no_data);

    // Disconnected, the instance still does not listen until connect is called.
    EXPECT_EQ(outcome(vp::disconnect_pipe(server)), err::success);
    EXPECT_EQ(try_open(name), (failed_open{err::pipe_busy, true}));

    background_call<error_code> listening([h = vp::handle(server)] { return outcome(vp::connect_pipe(h)); });
    auto next = open_when_listening(name);
    EXPECT_EQ(listening.wait(deadline), err::success);
    EXPECT_EQ(write_message(next, "again"), err::success);
    EXPECT_EQ(read_message(server), (read_result{err::success, "again"}));
}

TEST_F(NamedPipe, ClientThatLeftWithoutDataMakesConnectReportNoData)
{
    const auto name = path();
    auto server = create_instance(name);
    open_client(name).reset();
    EXPECT_EQ(connect(server), err::no_data);
    EXPECT_EQ(peek(server), (peek_result{err::broken_pipe, 0}));
    EXPECT_EQ(read_message(server), (read_result{err::broken_pipe, ""}));
}

TEST_F(NamedPipe, DisconnectFailsWhileListeningAndWhenAlreadyDisconnected)
{
    const auto name = path();
    auto server = create_instance(name);
    EXPECT_EQ(outcome(vp::disconnect_pipe(server)), err::pipe_listening);

    auto client = open_client(name);
    ASSERT_TRUE(client.valid());
    EXPECT_EQ(outcome(vp::disconnect_pipe(server)), err::success);
    EXPECT_EQ(outcome(vp::disconnect_pipe(server)), err::pipe_not_connected);
}

TEST_F(NamedPipe, ListeningInstanceRefusesServerTransfers)
{
    auto server = create_instance(path());
    EXPECT_EQ(write_message(server, "nobody"), err::pipe_listening);
    EXPECT_EQ(read_message(server), (read_result{err::pipe_listening, ""}));
    EXPECT_EQ(peek(server), (peek_result{err::bad_pipe, 0}));
}

TEST_F(NamedPipe, DisconnectedInstanceRefusesBothEnds)
{
    auto pair = connect_pair(path());
    ASSERT_TRUE(pair.client.valid());
    // Bytes not yet read are dropped with the connection.
    EXPECT_EQ(write_message(pair.client, "unread"), err::success);
    EXPECT_EQ(outcome(vp::disconnect_pipe(pair.server)), err::success);

    EXPECT_EQ(write_message(pair.client, "late"), err::pipe_not_connected);
    EXPECT_EQ(read_message(pair.client), (read_result{err::pipe_not_connected, ""}));
    EXPECT_EQ(peek(pair.client), (peek_result{err::pipe_not_connected, 0}));
    EXPECT_EQ(write_message(pair.server, "late"), err::pipe_not_connected);
    EXPECT_EQ(read_message(pair.server), (read_result{err::pipe_not_connected, ""}));
    EXPECT_EQ(peek(pair.server), (peek_result{err::bad_pipe, 0}));
}

TEST_F(NamedPipe, ClosedServerEndFailsClientWriteWithNoDataAndReadWithBrokenPipe)
{
    auto pair = connect_pair(path());
    ASSERT_TRUE(pair.client.valid());
    pair.server.reset();
    EXPECT_EQ(write_message(pair.client, "late"), err::no_data);
    EXPECT_EQ(read_message(pair.client), (read_result{err::broken_pipe, ""}));
}

// An empty message is a message of its own: a read takes it as 0 bytes, and
// a peek, which counts bytes, shows nothing of it. Only a read that does not
// wait tells it from an empty pipe, which it reports with 232.
TEST_F(NamedPipe, EmptyMessageIsReadAsZeroBytesAndPeekCountsNothingOfIt)
{
    enum class step { peek, read, read_if_waiting, close_client };
    struct action {
        step what;
        peek_result peeked{err::success, 0};  // for peek
        read_result read{err::success, ""};   // for the reads
    };
    struct empty_case {
        const char* name;
        std::vector<std::string> written;
        std::vector<action> then;
    };
    const auto peeks = [](std::uint32_t error, std::uint32_t available) {
        return action{step::peek, {error, available}, {err::success, ""}};
    };
    const auto reads = [](std::uint32_t error, std::string data) {
        return action{step::read, {err::success, 0}, {error, std::move(data)}};
    };
    const auto reads_if_waiting = [](std::uint32_t error, std::string data) {
        return action{step::read_if_waiting, {err::success, 0}, {error, std::move(data)}};
    };
    const action client_closes{step::close_client};
    const empty_case cases[] = {
        {"alone", {""},
         {peeks(err::success, 0), reads_if_waiting(err::success, ""), reads_if_waiting(err::no_data, ""),
          client_closes, peeks(err::broken_pipe, 0), reads_if_waiting(err::broken_pipe, "")}},
        {"with a message behind it", {"", "B"},
         {peeks(err::success, 1), reads(err::success, ""), peeks(err::success, 1), reads(err::success, "B"),
          peeks(err::success, 0)}},
        {"two, with a message behind them", {"", "", "B"},
         {peeks(err::success, 1), reads(err::success, ""), peeks(err::success, 1), reads(err::success, ""),
          reads(err::success, "B")}},
        {"after a message, the client gone", {"A", ""},
         {client_closes, peeks(err::success, 1), reads(err::success, "A"), peeks(err::success, 0),
          reads(err::success, ""), peeks(err::broken_pipe, 0), reads(err::broken_pipe, "")}},
        {"alone, the client gone", {""},
         {client_closes, peeks(err::success, 0), reads_if_waiting(err::success, ""), peeks(err::broken_pipe, 0)}},
        {"before a message, the client gone", {"", "B"},
         {client_closes, peeks(err::success, 1), reads(err::success, ""), reads(err::success, "B"),
          peeks(err::broken_pipe, 0)}},
        {"nothing written", {},
         {reads_if_waiting(err::no_data, ""), peeks(err::success, 0)}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        auto pair = connect_pair(path(std::to_string(i)));
        ASSERT_TRUE(pair.client.valid());
        for (const auto& message : c.written)
            ASSERT_EQ(write_message(pair.client, message), err::success);
        for (std::size_t n = 0; n < c.then.size(); ++n) {
            SCOPED_TRACE("step " + std::to_string(n));
            const action& a = c.then[n];
            switch (a.what) {
            case step::peek:
                EXPECT_EQ(peek(pair.server), a.peeked);
                break;
            case step::read:
                EXPECT_EQ(read_message(pair.server), a.read);
                break;
            case step::read_if_waiting:
                EXPECT_EQ(read_if_waiting(pair.server), a.read);
                break;
            case step::close_client:
                pair.client.reset();
                break;
            }
        }
    }
}

// Empty messages take nothing of the buffer's 2 MiB: one is taken after a
// full buffer, and a full buffer after many of them, each write at once.
TEST_F(NamedPipe, EmptyMessagesTakeNothingOfTheBuffer)
{
    const auto full = pattern(vo::PIPE_BUFFER_SIZE);
    const struct {
        const char* name;
        std::size_t empties_before;
        std::size_t empties_after;
    } cases[] = {
        {"an empty message after a full buffer", 0, 1},
        {"a full buffer after 1,000 empty messages", 1000, 0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        auto pair = connect_pair(path(std::to_string(i)));
        ASSERT_TRUE(pair.client.valid());
        ASSERT_EQ(write_empty_messages(pair.client, c.empties_before), err::success);
        ASSERT_EQ(write_message(pair.client, full), err::success);
        ASSERT_EQ(write_empty_messages(pair.client, c.empties_after), err::success);
        EXPECT_EQ(peek(pair.server), (peek_result{err::success, vo::PIPE_BUFFER_SIZE}));

        ASSERT_EQ(read_empty_messages(pair.server, c.empties_before), c.empties_before);
        const auto read = read_message(pair.server, vo::PIPE_BUFFER_SIZE);
        EXPECT_EQ(read.error, err::success);
        EXPECT_TRUE(read.data == full) << "read " << read.data.size() << " bytes";
        EXPECT_EQ(read_empty_messages(pair.server, c.empties_after), c.empties_after);
        EXPECT_EQ(read_if_waiting(pair.server), (read_result{err::no_data, ""}));
    }
}

// The emulation's inbox lists at most one message for each 8 bytes of its
// buffer, 262,144, so that what a server end holds stays bounded: past those
// (and what the socket itself takes) the writer of empty messages waits, as
// a writer of bytes waits past a full buffer, and goes on once the server
// reads.
TEST_F(NamedPipe, WriterOfEmptyMessagesWaitsOnceTheInboxListsItsMost)
{
#if defined(_WIN32)
    // Read under Wine: 86,339 empty messages written in 60 s into a server
    // end that did not read, each at once, the wineserver growing by about
    // 175 bytes for each.
    GTEST_SKIP() << "Win32 holds no writer of empty messages: it sets them no bound";
#else
    constexpr std::size_t most_listed = vo::PIPE_BUFFER_SIZE / 8;
    // Far more than the socket takes of 8-byte frames beyond the inbox.
    constexpr std::size_t written = most_listed + 65536;
    auto pair = connect_pair(path());
    ASSERT_TRUE(pair.client.valid());
    auto returned = std::make_shared<std::atomic<std::size_t>>(0);
    background_call<error_code> writer([c = vp::handle(pair.client), returned] {
        for (std::size_t n = 0; n < written; ++n) {
            const error_code error = write_now(c, "");
            if (error != err::success)
                return error;
            returned->fetch_add(1);
        }
        return error_code(err::success);
    });

    // Held: it stops short of the end once the inbox is full, and stays. On
    // its way there it may be slow, but never stand still for a deadline.
    std::size_t seen = 0;
    auto moved = std::chrono::steady_clock::now();
    for (;;) {
        ASSERT_EQ(writer.wait(settle), std::nullopt)
            << "all " << written << " empty messages were written into a server end that does not read";
        const std::size_t now = returned->load();
        if (now >= most_listed && now == seen)
            break;
        if (now != seen)
            moved = std::chrono::steady_clock::now();
        seen = now;
        ASSERT_LT(std::chrono::steady_clock::now() - moved, deadline) << "the writer stopped short: " << now;
    }
    EXPECT_LT(seen, written);

    // Read on one thread of its own, so that a read that waits for ever
    // fails the test instead of hanging it.
    auto taken = std::make_shared<std::atomic<std::size_t>>(0);
    background_call<std::size_t> reader([s = vp::handle(pair.server), taken] {
        while (taken->load() < written && read_now(s) == read_result{err::success, ""})
            taken->fetch_add(1);
        return taken->load();
    });
    EXPECT_EQ(wait_while_counting(reader, *taken), written) << "empty messages read: " << taken->load();
    EXPECT_EQ(writer.wait(deadline), err::success);
    EXPECT_EQ(read_if_waiting(pair.server), (read_result{err::no_data, ""}));
#endif
}

TEST_F(NamedPipe, ReadIfWaitingTakesAMessageThatHasArrived)
{
    auto pair = connect_pair(path());
    ASSERT_TRUE(pair.client.valid());
    EXPECT_EQ(read_if_waiting(pair.server), (read_result{err::no_data, ""}));
    EXPECT_EQ(write_message(pair.client, "0123456789"), err::success);
    EXPECT_EQ(read_if_waiting(pair.server, 4), (read_result{err::more_data, "0123"}));
    EXPECT_EQ(read_if_waiting(pair.server), (read_result{err::success, "456789"}));
    EXPECT_EQ(read_if_waiting(pair.server), (read_result{err::no_data, ""}));
}

// The server end reads message by message, which is where the library reads.
// (A client end is opened in byte read mode, as CreateFile gives it.)
TEST_F(NamedPipe, EachWriteIsOneMessageAndPeekCountsAllWaitingBytes)
{
    auto pair = connect_pair(path());
    ASSERT_TRUE(pair.client.valid());
    EXPECT_EQ(peek(pair.server), (peek_result{err::success, 0}));
    EXPECT_EQ(write_message(pair.client, "0123456789"), err::success);
    EXPECT_EQ(write_message(pair.client, "ab"), err::success);
    EXPECT_EQ(peek(pair.server), (peek_result{err::success, 12}));
    EXPECT_EQ(read_message(pair.server), (read_result{err::success, "0123456789"}));
    EXPECT_EQ(peek(pair.server), (peek_result{err::success, 2}));
    EXPECT_EQ(read_message(pair.server), (read_result{err::success, "ab"}));
    EXPECT_EQ(peek(pair.server), (peek_result{err::success, 0}));
}

// A write that has returned is on the server end: the next peek counts it,
// however the connection came about and whatever waits there before it.
TEST_F(NamedPipe, ClientWriteThatHasReturnedIsCountedByTheNextPeek)
{
    enum class opening { before_connect, while_connect_waits };
    struct visible_case {
        const char* name;
        opening how;
        std::vector<std::size_t> written;  // the sizes of the client's messages, in order
        std::uint32_t read_first;          // what the server reads of them before it peeks
        std::uint32_t counted;
    };
    constexpr std::uint32_t mebibyte = 1024 * 1024;
    const visible_case cases[] = {
        {"one byte, the client there before the connect", opening::before_connect, {1}, 0, 1},
        {"one byte, the connect waiting for the client", opening::while_connect_waits, {1}, 0, 1},
        {"three messages", opening::before_connect, {10, 1, 300}, 0, 311},
        {"an empty message, then one byte", opening::while_connect_waits, {0, 1}, 0, 1},
        {"one mebibyte", opening::while_connect_waits, {mebibyte}, 0, mebibyte},
        {"a whole pipe buffer", opening::before_connect, {vo::PIPE_BUFFER_SIZE}, 0, vo::PIPE_BUFFER_SIZE},
        {"after part of a message was read", opening::before_connect, {10, 2}, 4, 6 + 2},
        {"after a message was read", opening::before_connect, {mebibyte, 5}, mebibyte, 5},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto name = path(std::to_string(i));
        connection pair;
        if (c.how == opening::before_connect) {
            pair = connect_pair(name);
        } else {
            pair.server = create_instance(name);
            background_call<error_code> listening(
                [h = vp::handle(pair.server)] { return outcome(vp::connect_pipe(h)); });
            ASSERT_EQ(listening.wait(settle), std::nullopt) << "connect did not wait for a client";
            pair.client = open_client(name);
            EXPECT_EQ(listening.wait(deadline), err::success);
        }
        ASSERT_TRUE(pair.client.valid());
        for (const std::size_t size : c.written)
            ASSERT_EQ(write_message(pair.client, pattern(size)), err::success) << size << " bytes";
        if (c.read_first > 0) {
            ASSERT_FALSE(read_message(pair.server, c.read_first).data.empty());
        }
        EXPECT_EQ(peek(pair.server), (peek_result{err::success, c.counted}));
    }
}

TEST_F(NamedPipe, MessageLargerThanTheBufferIsReadInParts)
{
    auto pair = connect_pair(path());
    ASSERT_TRUE(pair.client.valid());
    EXPECT_EQ(write_message(pair.client, "0123456789"), err::success);
    EXPECT_EQ(write_message(pair.client, "ab"), err::success);

    EXPECT_EQ(read_message(pair.server, 4), (read_result{err::more_data, "0123"}));
    EXPECT_EQ(peek(pair.server), (peek_result{err::success, 6 + 2}));
    EXPECT_EQ(read_message(pair.server), (read_result{err::success, "456789"}));
    EXPECT_EQ(read_message(pair.server), (read_result{err::success, "ab"}));
}

// A message's own count is what is left of it, whatever waits behind it, and
// fails at the end as a peek does.
TEST_F(NamedPipe, PeekOfAMessageCountsWhatIsLeftOfTheFrontMessageAlone)
{
    auto pair = connect_pair(path());
    ASSERT_TRUE(pair.client.valid());
    EXPECT_EQ(peek_message(pair.server), (peek_result{err::success, 0}));
    EXPECT_EQ(write_message(pair.client, "0123456789"), err::success);
    EXPECT_EQ(write_message(pair.client, "ab"), err::success);

    EXPECT_EQ(peek_message(pair.server), (peek_result{err::success, 10}));
    EXPECT_EQ(read_message(pair.server, 4), (read_result{err::more_data, "0123"}));
    EXPECT_EQ(peek_message(pair.server), (peek_result{err::success, 6}));
    EXPECT_EQ(peek(pair.server), (peek_result{err::success, 6 + 2}));
    EXPECT_EQ(read_message(pair.server), (read_result{err::success, "456789"}));
    EXPECT_EQ(peek_message(pair.server), (peek_result{err::success, 2}));
    EXPECT_EQ(read_message(pair.server), (read_result{err::success, "ab"}));
    pair.client.reset();
    EXPECT_EQ(peek_message(pair.server), (peek_result{err::broken_pipe, 0}));
}

// The server end takes in a whole pipe buffer that nobody has read yet, so a
// client's write of 2 MiB returns at once; a read then gets it whole.
TEST_F(NamedPipe, TwoMebibyteMessageFromTheClientIsBufferedAtOnceAndReadWhole)
{
    auto pair = connect_pair(path());
    ASSERT_TRUE(pair.client.valid());
    const auto message = pattern(vo::PIPE_BUFFER_SIZE);
    ASSERT_EQ(write_message(pair.client, message), err::success);
    EXPECT_EQ(peek(pair.server), (peek_result{err::success, vo::PIPE_BUFFER_SIZE}));
    const auto read = read_message(pair.server, vo::PIPE_BUFFER_SIZE);
    EXPECT_EQ(read.error, err::success);
    EXPECT_TRUE(read.data == message) << "read " << read.data.size() << " bytes";
}

TEST_F(NamedPipe, TwoMebibyteMessageFromTheServerIsReadWhole)
{
    auto pair = connect_pair(path());
    ASSERT_TRUE(pair.client.valid());
    const auto message = pattern(vo::PIPE_BUFFER_SIZE);
    background_call<error_code> write([s = vp::handle(pair.server), message] { return write_now(s, message); });
    std::string received;
    while (received.size() < message.size()) {
        const auto part = read_message(pair.client, vo::PIPE_BUFFER_SIZE);
        ASSERT_TRUE(part.error == err::success || part.error == err::more_data) << part.error;
        ASSERT_FALSE(part.data.empty());
        received += part.data;
    }
    EXPECT_EQ(write.wait(deadline), err::success);
    EXPECT_TRUE(received == message);
}

// Past a full buffer of unread bytes, a write waits for the reader.
TEST_F(NamedPipe, WriteBeyondTheBufferWaitsUntilTheReaderReads)
{
    auto pair = connect_pair(path());
    ASSERT_TRUE(pair.client.valid());
    ASSERT_EQ(write_message(pair.client, std::string(vo::PIPE_BUFFER_SIZE, 'f')), err::success);
    const std::string more(vo::PIPE_BUFFER_SIZE, 'm');
    background_call<error_code> second([c = vp::handle(pair.client), more] { return write_now(c, more); });
    EXPECT_EQ(second.wait(settle), std::nullopt) << "the write did not wait for the reader";

    EXPECT_EQ(read_message(pair.server, vo::PIPE_BUFFER_SIZE).error, err::success);
    EXPECT_EQ(second.wait(deadline), err::success);
    const auto read = read_message(pair.server, vo::PIPE_BUFFER_SIZE);
    EXPECT_EQ(read.error, err::success);
    EXPECT_TRUE(read.data == more);
}

// A message longer than the buffer streams through it: its writer waits
// until what is left of it fits in the buffer, a peek counts all of it, and
// a read gets as much as it has room for, with 234 while some is left.
TEST_F(NamedPipe, MessageLongerThanTheBufferHoldsItsWriterAndIsReadAsItArrives)
{
    constexpr std::uint32_t mebibyte = 1024 * 1024;
    const struct {
        const char* name;
        std::uint32_t first_read;
        std::uint32_t first_error;
        std::uint32_t left;  // what a peek counts after the first read
    } cases[] = {
        {"a reader of one buffer", vo::PIPE_BUFFER_SIZE, err::more_data, mebibyte},
        {"a reader of the whole message", 4 * mebibyte, err::success, 0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        auto pair = connect_pair(path(std::to_string(i)));
        ASSERT_TRUE(pair.client.valid());
        const auto message = pattern(3 * mebibyte);
        background_call<error_code> write([h = vp::handle(pair.client), message] { return write_now(h, message); });
        EXPECT_EQ(write.wait(settle), std::nullopt) << "the write returned before anything was read";
        EXPECT_EQ(peek(pair.server), (peek_result{err::success, 3 * mebibyte}));

        const auto first = read_message(pair.server, c.first_read);
        EXPECT_EQ(first.error, c.first_error);
        EXPECT_EQ(first.data.size(), std::min<std::size_t>(c.first_read, message.size()));
        EXPECT_EQ(write.wait(deadline), err::success) << "the rest fits in the buffer";
        EXPECT_EQ(peek(pair.server), (peek_result{err::success, c.left}));
        std::string received = first.data;
        if (c.left > 0) {
            const auto rest = read_message(pair.server, vo::PIPE_BUFFER_SIZE);
            EXPECT_EQ(rest.error, err::success);
            received += rest.data;
        }
        EXPECT_TRUE(received == message) << "read " << received.size() << " bytes";
    }
}

TEST_F(NamedPipe, BlockedCallEndsWhenItsConnectionEnds)
{
    enum class blocked { connect, server_read, client_read };
    struct ending_case {
        const char* name;
        blocked call;
        std::function<void(connection&)> end;
        std::uint32_t error;
    };
    const ending_case cases[] = {
        {"connect, server end closed", blocked::connect, [](connection& p) { p.server.reset(); }, err::handles_closed},
        {"server read, server end closed", blocked::server_read, [](connection& p) { p.server.reset(); },
         err::broken_pipe},
        {"server read, client closed", blocked::server_read, [](connection& p) { p.client.reset(); }, err::broken_pipe},
        {"client read, client end closed", blocked::client_read, [](connection& p) { p.client.reset(); },
         err::broken_pipe},
        {"client read, server end closed", blocked::client_read, [](connection& p) { p.server.reset(); },
         err::broken_pipe},
        {"client read, disconnected", blocked::client_read,
         [](connection& p) { EXPECT_EQ(outcome(vp::disconnect_pipe(p.server)), err::success); },
         err::pipe_not_connected},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto name = path(std::to_string(i));
        connection pair;
        if (c.call == blocked::connect) {
            pair.server = create_instance(name);
        } else {
            pair = connect_pair(name);
            ASSERT_TRUE(pair.client.valid());
        }
        const vp::handle h = c.call == blocked::client_read ? vp::handle(pair.client) : vp::handle(pair.server);
        background_call<error_code> call([h, connect = c.call == blocked::connect] {
            return connect ? outcome(vp::connect_pipe(h)) : read_now(h).error;
        });
        ASSERT_EQ(call.wait(settle), std::nullopt) << "the call did not block";
        c.end(pair);
        EXPECT_EQ(call.wait(deadline), c.error);
    }
}

// A cancel ends a call waiting on a server end as a close of the end would,
// and keeps the handle open for the close that follows once the call has
// returned: a connect, a read waiting for a message, and a write waiting for
// the client to read, which waits on the socket rather than on the inbox.
TEST_F(NamedPipe, CancelEndsACallWaitingOnTheServerEndAndKeepsTheEndOpen)
{
    enum class waiting { connect, read, write };
    for (const waiting call : {waiting::connect, waiting::read, waiting::write}) {
        const char* const name = call == waiting::connect ? "connect" : call == waiting::read ? "read" : "write";
        SCOPED_TRACE(name);
        connection pair;
        if (call == waiting::connect) {
            pair.server = create_instance(path(name));
        } else {
            pair = connect_pair(path(name));
            ASSERT_TRUE(pair.client.valid());
        }
        const vp::handle server = pair.server.release();
        const auto message = call == waiting::write ? pattern(3 * 1024 * 1024) : std::string();
        background_call<error_code> blocked([server, call, message] {
            switch (call) {
            case waiting::connect:
                return outcome(vp::connect_pipe(server));
            case waiting::read:
                return read_now(server).error;
            case waiting::write:
                break;
            }
            return write_now(server, message);
        });
        ASSERT_EQ(blocked.wait(settle), std::nullopt) << "the call did not block";
        // Win32 ends only what waits at the moment of the cancel; a call
        // that its thread has not quite entered yet is ended by the next.
        std::optional<error_code> ended;
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (!ended && std::chrono::steady_clock::now() < until) {
            EXPECT_EQ(outcome(vp::cancel_pipe_calls(server)), err::success);
            ended = blocked.wait(10ms);
        }
        EXPECT_EQ(ended, err::operation_aborted);
        EXPECT_EQ(outcome(vp::close_handle(server)), err::success) << "the cancel closed the end";
    }
}

TEST_F(NamedPipe, EveryOneOf255InstancesOfOneNameTakesOneClient)
{
    const auto name = path();
    std::vector<pipe_end> servers;
    std::vector<pipe_end> clients;
    for (std::uint32_t i = 0; i < vo::PIPE_MAX_INSTANCES; ++i) {
        const auto kind = i == 0 ? vp::pipe_instance_kind::first : vp::pipe_instance_kind::another;
        servers.push_back(create_instance(name, kind));
        ASSERT_TRUE(servers.back().valid()) << "instance " << i;
    }
    for (std::uint32_t i = 0; i < vo::PIPE_MAX_INSTANCES; ++i) {
        clients.push_back(open_client(name));
        ASSERT_TRUE(clients.back().valid()) << "client " << i;
    }
    EXPECT_EQ(try_open(name), (failed_open{err::pipe_busy, true}));

    for (auto& server : servers)
        EXPECT_EQ(connect(server), err::pipe_connected);

    // Each client's message reaches exactly one instance.
    for (std::size_t i = 0; i < clients.size(); ++i)
        EXPECT_EQ(write_message(clients[i], std::to_string(i)), err::success);
    std::multiset<std::string> received;
    for (auto& server : servers) {
        const auto waiting = peek(server);
        ASSERT_EQ(waiting.error, err::success);
        ASSERT_GT(waiting.available, 0u) << "an instance got no message";
        received.insert(read_message(server).data);
    }
    std::multiset<std::string> sent;
    for (std::size_t i = 0; i < clients.size(); ++i)
        sent.insert(std::to_string(i));
    EXPECT_EQ(received, sent);
}

// Instances that close leave gaps among the name's instances, and a new one
// may take a gap's place: an open still reaches the one instance that
// listens, wherever it is, and is refused with 231 while every other one is
// busy and with 2 once the last one has closed.
TEST_F(NamedPipe, OpenFindsTheListeningInstanceAmongClosedAndBusyOnes)
{
    const auto name = path();
    constexpr std::size_t count = 6;
    std::vector<pipe_end> servers;
    std::vector<pipe_end> clients;
    for (std::size_t i = 0; i < count; ++i) {
        servers.push_back(create_instance(name, i == 0 ? vp::pipe_instance_kind::first
                                                       : vp::pipe_instance_kind::another));
        ASSERT_TRUE(servers.back().valid()) << "instance " << i;
        clients.push_back(open_client(name));
        ASSERT_TRUE(clients.back().valid()) << "client " << i;
        ASSERT_EQ(connect(servers.back()), err::pipe_connected) << "instance " << i;
    }
    for (const std::size_t gone : {0, 2, 3}) {
        servers[gone].reset();
        clients[gone].reset();
    }
    EXPECT_EQ(try_open(name), (failed_open{err::pipe_busy, true}));

    // The first instance made now, while the last ones are busy, and then a
    // second one: each is the one that listens when the next open comes.
    for (const char* const message : {"to the first new one", "to the second new one"}) {
        SCOPED_TRACE(message);
        servers.push_back(create_instance(name, vp::pipe_instance_kind::another));
        ASSERT_TRUE(servers.back().valid());
        clients.push_back(open_client(name));
        ASSERT_TRUE(clients.back().valid());
        ASSERT_EQ(connect(servers.back()), err::pipe_connected);
        EXPECT_EQ(write_message(clients.back(), message), err::success);
        EXPECT_EQ(read_message(servers.back()), (read_result{err::success, message}));
        EXPECT_EQ(try_open(name), (failed_open{err::pipe_busy, true}));
    }

    clients.clear();
    servers.clear();
    EXPECT_EQ(try_open(name), (failed_open{err::file_not_found, true}));
}

TEST_F(NamedPipe, NamesCompareWithoutCase)
{
    const auto name = unique_pipe_name("CaseTest");
    auto spelled = [&](auto convert) {
        std::string result = name;
        std::transform(result.begin(), result.end(), result.begin(),
                       [&](unsigned char c) { return static_cast<char>(convert(c)); });
        return pipe_path(result);
    };
    const auto lower_case = [](unsigned char c) { return std::tolower(c); };
    const auto upper_case = [](unsigned char c) { return std::toupper(c); };
    // Two instances created under two spellings are instances of one name:
    // clients under a third take both, and a fourth finds none listening.
    auto mixed = create_instance(pipe_path(name));
    auto lower = create_instance(spelled(lower_case), vp::pipe_instance_kind::another);
    auto first = open_client(spelled(upper_case));
    auto second = open_client(spelled(upper_case));
    ASSERT_TRUE(first.valid() && second.valid());
    EXPECT_EQ(try_open(pipe_path(name)), (failed_open{err::pipe_busy, true}));
    EXPECT_EQ(connect(mixed), err::pipe_connected);
    EXPECT_EQ(connect(lower), err::pipe_connected);
}

TEST_F(NamedPipe, NamesOfMoreThan250CharactersAreRefused)
{
    struct length_case {
        std::size_t name_length;
        std::uint32_t create_error;
        std::set<std::uint32_t> open_errors;  // with no instance of the name
    };
    // A path of exactly 260 characters: Win32 refuses to create it, and an
    // open of it finds no instance (2) or is refused (206).
    const length_case cases[] = {
        {250, err::success, {err::file_not_found}},
        {251, err::filename_exceeds_range, {err::file_not_found, err::filename_exceeds_range}},
        {252, err::filename_exceeds_range, {err::filename_exceeds_range}},
        {vo::PIPE_PATH_SIZE, err::filename_exceeds_range, {err::filename_exceeds_range}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name_length << " characters");
        std::string name = unique_pipe_name();
        ASSERT_LT(name.size(), c.name_length);
        name.resize(c.name_length, 'n');
        const auto full = pipe_path(name);

        const auto open = try_open(full);
        EXPECT_TRUE(c.open_errors.contains(open.error.value)) << "open failed with " << open.error;
        EXPECT_TRUE(open.at_once);

        pipe_end server(vp::create_pipe_instance(full.c_str(), vp::pipe_instance_kind::first));
        EXPECT_EQ(server.valid() ? err::success : vp::last_error(), c.create_error);
        if (server.valid()) {
            auto client = open_client(full);
            EXPECT_TRUE(client.valid());
            EXPECT_EQ(connect(server), err::pipe_connected);
        }
    }
}

TEST_F(NamedPipe, HandleThatIsNotOpenIsInvalid)
{
    const vp::handle closed = vp::create_pipe_instance(path().c_str(), vp::pipe_instance_kind::first);
    ASSERT_TRUE(vp::is_valid(closed));
    ASSERT_TRUE(vp::close_handle(closed));

    // Calls on this thread only: a new thread's handle could take the freed
    // value, and these calls fail without waiting anyway.
    std::uint32_t count = 0;
    char byte = 'x';
    EXPECT_EQ(peek(closed), (peek_result{err::invalid_handle, 0}));
    EXPECT_EQ(outcome(vp::read_pipe(closed, &byte, 1, count)), err::invalid_handle);
    EXPECT_EQ(outcome(vp::write_pipe(closed, &byte, 1, count)), err::invalid_handle);
    EXPECT_EQ(outcome(vp::connect_pipe(closed)), err::invalid_handle);
    EXPECT_EQ(outcome(vp::disconnect_pipe(closed)), err::invalid_handle);
    EXPECT_EQ(outcome(vp::close_handle(closed)), err::invalid_handle);
}

}  // namespace
