// The C++ face of VoPipe.hpp against the shipped library: statuses as error
// codes named as the status table names them, what a handler is given, and
// the lifetime rules that keep the library from calling a handler that is
// gone or from seeing a handler's exception.
#include <VoPipe.hpp>

#include "support/eventually.h"
#include "support/name_spellings.h"
#include "support/recording.h"
#include "support/unique_name.h"
#include "support/watched_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace {

namespace pipe = vo::pipe;
using vo::test::unique_pipe_name;

// A server or client has one owner at a time, so copying must not compile. Moves that cannot throw
// let a standard container relocate the objects by moving them.
static_assert(!std::is_copy_constructible_v<pipe::server> && !std::is_copy_assignable_v<pipe::server>);
static_assert(std::is_nothrow_move_constructible_v<pipe::server> && std::is_nothrow_move_assignable_v<pipe::server>);
static_assert(!std::is_copy_constructible_v<pipe::client> && !std::is_copy_assignable_v<pipe::client>);
static_assert(std::is_nothrow_move_constructible_v<pipe::client> && std::is_nothrow_move_assignable_v<pipe::client>);

// ---- Statuses --------------------------------------------------------------

struct named_status {
    std::uint32_t value;
    pipe::status enumerator;
    const char* name;  // as the status table writes it
};

// Every status the library documents, with the name that the status table
// gives it; the numbers are written out rather than taken from the header.
const named_status documented_statuses[] = {
    {0, pipe::status::success, "PIPE_SUCCESS"},
    {87, pipe::status::invalid_parameter, "PIPE_ERR_INVALID_PARAMETER"},
    {111, pipe::status::no_memory, "PIPE_ERR_NO_MEMORY"},
    {1131, pipe::status::possible_deadlock, "PIPE_ERR_POSSIBLE_DEADLOCK"},
    {1359, pipe::status::internal, "PIPE_ERR_INTERNAL"},
    {0x05B0E299, pipe::status::create_pipe, "PIPE_ERR_CREATE_PIPE"},
    {0x0760E29A, pipe::status::server_not_found, "PIPE_ERR_SERVER_NOT_FOUND"},
    {0x0B50E29B, pipe::status::api_size, "PIPE_ERR_API_SIZE"},
    {0x0540E29C, pipe::status::server_exists, "PIPE_ERR_SERVER_EXISTS"},
    {0x0390E29D, pipe::status::send_no_handle, "PIPE_ERR_SEND_NO_HANDLE"},
    {0x09A0E29D, pipe::status::close_no_handle, "PIPE_ERR_CLOSE_NO_HANDLE"},
    {0x0440E29E, pipe::status::handle_not_open, "PIPE_ERR_HANDLE_NOT_OPEN"},
    {2, pipe::status::file_not_found, "ERROR_FILE_NOT_FOUND"},
    {8, pipe::status::not_enough_memory, "ERROR_NOT_ENOUGH_MEMORY"},
    {109, pipe::status::broken_pipe, "ERROR_BROKEN_PIPE"},
    {206, pipe::status::filename_exceeds_range, "ERROR_FILENAME_EXCED_RANGE"},
    {231, pipe::status::pipe_busy, "ERROR_PIPE_BUSY"},
    {232, pipe::status::no_data, "ERROR_NO_DATA"},
    {233, pipe::status::pipe_not_connected, "ERROR_PIPE_NOT_CONNECTED"},
};

TEST(CppStatus, EveryStatusIsAnErrorCodeNamedAsTheStatusTableNamesIt)
{
    for (const named_status& expected : documented_statuses) {
        SCOPED_TRACE(expected.name);
        const std::error_code from_library = pipe::to_error_code(expected.value);
        EXPECT_EQ(from_library, expected.enumerator);
        // Error categories are compared by address, so a second category object would make codes
        // with equal numbers unequal.
        EXPECT_EQ(&from_library.category(), &pipe::category());
        EXPECT_EQ(static_cast<std::uint32_t>(from_library.value()), expected.value);
        // An error_code converts to false for the value 0, so success is the one row here that
        // tests as "no error".
        EXPECT_EQ(static_cast<bool>(from_library), expected.value != 0);

        const std::string message = from_library.message();
        // A message has the form "NAME: meaning", and everything before the first colon must be
        // the table's name. For PIPE_SUCCESS, 12 characters long, the next check demands more than
        // 12 + 2 = 14 characters: the name, the colon, a space and at least one character of
        // meaning.
        EXPECT_EQ(message.substr(0, message.find(':')), expected.name) << message;
        EXPECT_GT(message.size(), std::string(expected.name).size() + 2) << "a meaning follows the name";
    }
    EXPECT_STREQ(pipe::category().name(), "vopipe");
    // A value outside the table has no name to give, so the message falls back to the decimal
    // number.
    EXPECT_EQ(pipe::to_error_code(4711).message(), "system error 4711");
}

// What a call of each form gives for a failure the library reports: the
// error_code form sets the code, the other throws it in a std::system_error.
struct failing_call {
    const char* what;
    pipe::status expected;
    // A plain function pointer suffices because the rows capture nothing; the name and the place
    // for the error come in as arguments.
    void (*call)(const std::string& name, std::error_code* error);  // throws when error is null
};

// `first` stays alive until the function ends, so the name is taken when `second` asks for it in
// either form. Its destruction on return, or while the exception unwinds, frees the name, which
// the test needs because it calls each row twice with the same name.
void start_twice(const std::string& name, std::error_code* error)
{
    const pipe::server first(name, [](const pipe::message&) {});
    if (error)
        pipe::server second(name, [](const pipe::message&) {}, *error);
    else
        pipe::server second(name, [](const pipe::message&) {});
}

const failing_call failing_calls[] = {
    {"a server of an empty name", pipe::status::invalid_parameter,
     [](const std::string&, std::error_code* error) {
         if (error)
             pipe::server server("", [](const pipe::message&) {}, *error);
         else
             pipe::server server("", [](const pipe::message&) {});
     }},
    {"a second server of a name", pipe::status::server_exists, start_twice},
    {"a client of a name no server listens on", pipe::status::file_not_found,
     [](const std::string& name, std::error_code* error) {
         if (error)
             pipe::client client(name, *error);
         else
             pipe::client client(name);
     }},
    {"a send through a client that is not open", pipe::status::send_no_handle,
     [](const std::string&, std::error_code* error) {
         // A default-constructed client has no connection, so the send fails without any server
         // being involved.
         pipe::client closed;
         error ? closed.send("bytes", *error) : closed.send("bytes");
     }},
    {"a one-shot send of no bytes", pipe::status::invalid_parameter,
     [](const std::string& name, std::error_code* error) {
         error ? pipe::send_one_shot(name, "", *error) : pipe::send_one_shot(name, "");
     }},
};

TEST(CppStatus, EachFailureIsSetInTheErrorCodeOrThrownAsASystemError)
{
    for (const failing_call& row : failing_calls) {
        SCOPED_TRACE(row.what);
        // The loop variable is a reference into the array, so the subtraction gives the row's
        // index: 0 for the first row, 4 for the last. Each row thereby passes its own suffix for
        // the name.
        const auto name = unique_pipe_name(std::to_string(&row - failing_calls));

        // Preset to a status that no row expects, so a call that fails without writing its error
        // is caught too.
        std::error_code error = pipe::make_error_code(pipe::status::internal);
        row.call(name, &error);
        EXPECT_EQ(error, row.expected) << error.message();

        try {
            row.call(name, nullptr);
            ADD_FAILURE() << "nothing was thrown";
        } catch (const std::system_error& thrown) {
            EXPECT_EQ(thrown.code(), row.expected) << thrown.what();
            // The text of the exception must contain the full message of its code, so that a log
            // of what() alone still names the status.
            EXPECT_NE(std::string(thrown.what()).find(pipe::to_error_code(thrown.code().value()).message()),
                      std::string::npos)
                << thrown.what();
        }
    }
}

// ---- What a handler is given -------------------------------------------------

struct received {
    pipe::message_kind kind;
    std::string bytes;
    std::string pipe;
    std::uint32_t error;
    std::uint64_t sequence = 0;
};

// A handler that copies what it is given, as a handler must.
auto recorder(std::shared_ptr<vo::test::recording<received>> log)
{
    // The handler holds its own reference to the log, so the log outlives a server that is still
    // delivering when the test's variable goes away.
    return [log](const pipe::message& m) {
        log->add({m.kind, std::string(m.bytes), std::string(m.pipe), m.error});
    };
}

std::vector<received> data_of(const std::vector<received>& all)
{
    std::vector<received> data;
    for (const received& one : all)
        if (one.kind == pipe::message_kind::data)
            data.push_back(one);
    return data;
}

// A message longer than a 32-bit length is not sent and none of its bytes is
// read: its view lies over address space that is reserved and not
// accessible, so that a read would fault. Both sends, both forms; the
// thrown one names the length. The server sees nothing of it.
#if SIZE_MAX > UINT32_MAX
class inaccessible_range {
public:
    explicit inaccessible_range(std::size_t size) : m_size(size)
    {
#if defined(_WIN32)
        m_start = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
#else
        m_start = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m_start == MAP_FAILED)
            m_start = nullptr;
#endif
    }
    ~inaccessible_range()
    {
        if (m_start == nullptr)
            return;
#if defined(_WIN32)
        VirtualFree(m_start, 0, MEM_RELEASE);
#else
        munmap(m_start, m_size);
#endif
    }
    inaccessible_range(const inaccessible_range&) = delete;
    inaccessible_range& operator=(const inaccessible_range&) = delete;

    std::string_view bytes() const { return {static_cast<const char*>(m_start), m_size}; }
    bool valid() const { return m_start != nullptr; }

private:
    std::size_t m_size;
    void* m_start = nullptr;
};

#endif

TEST(CppSend, AMessageLongerThanAThirtyTwoBitLengthIsRefusedUnreadAndNamedByItsLength)
{
#if SIZE_MAX <= UINT32_MAX
    GTEST_SKIP() << "a 32-bit process has no view of more than 4294967295 bytes to send";
#else
    const inaccessible_range range(std::size_t{1} << 32);
    ASSERT_TRUE(range.valid());
    const auto name = unique_pipe_name();
    auto log = std::make_shared<vo::test::recording<received>>();
    pipe::server server(name, recorder(log));
    pipe::client client(name);
    const std::error_code refused = pipe::make_error_code(pipe::status::invalid_parameter);
    const std::string expected_what = "SendPipeMsg '" + name +
                                      "': the message has 4294967296 bytes, more than the 4294967295 of one send; "
                                      "nothing was sent: PIPE_ERR_INVALID_PARAMETER: ";

    std::error_code error;
    pipe::send_one_shot(name, range.bytes(), error);
    EXPECT_EQ(error, refused);
    client.send(range.bytes(), error);
    EXPECT_EQ(error, refused);
    EXPECT_NE(error.message().find("a message of more than 4294967295 bytes"), std::string::npos) << error.message();

    const std::function<void()> throwing_sends[] = {
        [&] { pipe::send_one_shot(name, range.bytes()); },
        [&] { client.send(range.bytes()); },
    };
    for (const auto& send : throwing_sends) {
        try {
            send();
            ADD_FAILURE() << "nothing was thrown";
        } catch (const std::system_error& thrown) {
            EXPECT_EQ(thrown.code(), refused);
            EXPECT_EQ(std::string(thrown.what()).rfind(expected_what, 0), 0u) << thrown.what();
        }
    }

    // The connection of the client is the only one the server saw, and no
    // message came through it.
    client.send("after");
    client.close();
    const std::vector<received> seen = log->wait_for(2, 30000);
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_EQ(data_of(seen).size(), 1u);
    EXPECT_EQ(data_of(seen)[0].bytes, "after");
#endif
}

TEST(CppServer, HandsTheHandlerEachMessageAndEachEndOfConnection)
{
    const auto name = unique_pipe_name();
    auto log = std::make_shared<vo::test::recording<received>>();
    const pipe::server server(name, recorder(log));
    ASSERT_TRUE(server.is_open());
    EXPECT_EQ(server.name(), name);

    pipe::client client(name);
    // The client's connection and the one-shot send below each give one data message and one end
    // of connection, which makes the four events that the wait expects.
    client.send("through the handle");
    client.close();
    EXPECT_FALSE(client.is_open());
    // The length is given because of the embedded null: 3 + 1 + 4 = 8 bytes. Built from the
    // literal alone, the string would stop after "one", and the test could not show that bytes
    // past a null arrive.
    pipe::send_one_shot(name, std::string("one\0shot", 8));

    const auto all = log->wait_until([](const std::vector<received>& so_far) { return so_far.size() >= 4; }, 30000);
    ASSERT_EQ(all.size(), 4u);
    const auto data = data_of(all);
    ASSERT_EQ(data.size(), 2u);
    std::vector<std::string> bytes{data[0].bytes, data[1].bytes};
    // The messages travel on two connections, so the test does not rely on which is delivered
    // first. Sorted, the one starting with 'o' precedes the one starting with 't'.
    std::sort(bytes.begin(), bytes.end());
    EXPECT_EQ(bytes, (std::vector<std::string>{std::string("one\0shot", 8), "through the handle"}));
    for (const received& one : all) {
        EXPECT_EQ(one.pipe, name);
        // Both connections ended with the close signal.
        EXPECT_EQ(one.error, 0u);
        if (one.kind == pipe::message_kind::end_of_connection) {
            // At an end of connection the handler's bytes are the whole notice structure, so their
            // count must match its size.
            EXPECT_EQ(one.bytes.size(), sizeof(PIPE_OFFLINE_INFO));
        }
    }
}

// ---- Lifetimes ----------------------------------------------------------------

TEST(CppServer, AMovedServerKeepsServingWithItsHandlerAndTheMovedFromOneClosesNothing)
{
    const auto name = unique_pipe_name();
    auto log = std::make_shared<vo::test::recording<received>>();

    // The first object is destroyed after the move: the library's context
    // must not have been that object.
    auto first = std::make_unique<pipe::server>(name, recorder(log));
    // The moved-from object is kept just long enough to show that it no longer counts as open. It
    // is then destroyed before the next send, so a library still pointing at it, or a destructor
    // that closed the name, would lose the message.
    pipe::server second(std::move(*first));
    EXPECT_FALSE(first->is_open());
    first.reset();
    pipe::send_one_shot(name, "after a move");

    pipe::server third;
    // Move assignment into an empty server must carry the name and the handler over just as
    // construction does; `second` remains in scope as a closed object.
    third = std::move(second);
    EXPECT_FALSE(second.is_open());
    EXPECT_EQ(third.name(), name);
    pipe::send_one_shot(name, "after a move assignment");

    const auto data = data_of(
        log->wait_until([](const std::vector<received>& so_far) { return data_of(so_far).size() >= 2; }, 30000));
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].bytes, "after a move");
    EXPECT_EQ(data[1].bytes, "after a move assignment");

    third.close();
    EXPECT_FALSE(third.is_open());
    std::error_code error;
    // With the one owner closed, nothing listens on the name any more, which shows that the
    // earlier moves left no second server behind.
    pipe::client gone(name, error);
    EXPECT_EQ(error, pipe::status::file_not_found);
}

// The retry road: a host's second server object of a running server's name
// is refused, the host tries it again at once, and then destroys or closes
// it. A refused object owns nothing and closes nothing: the first server
// serves on with its own handler, and no handler is freed while the library
// may still call it. The same while the first server serves a kept client,
// and for another spelling of the pipe's name.
TEST(CppServer, ARefusedServerTriedAgainOwnsNothingAndTheRunningOneServesOn)
{
    const auto name = unique_pipe_name();
    auto log = std::make_shared<vo::test::recording<received>>();
    auto refused_log = std::make_shared<vo::test::recording<received>>();
    const pipe::server running(name, recorder(log));
    std::size_t delivered = 0;
    const auto still_served = [&](const std::string& text) {
        pipe::send_one_shot(name, text);
        ++delivered;
        const auto data = data_of(log->wait_until(
            [&](const std::vector<received>& so_far) { return data_of(so_far).size() >= delivered; }, 30000));
        ASSERT_EQ(data.size(), delivered);
        EXPECT_EQ(data.back().bytes, text);
    };

    for (const bool kept_client : {false, true}) {
        for (const auto& spelling : {name, vo::test::swapped_ascii_case(name)}) {
            SCOPED_TRACE(spelling + (kept_client ? " beside a kept client" : ""));
            std::optional<pipe::client> kept;
            if (kept_client) {
                // The server listens again a moment after the last one-shot.
                ASSERT_TRUE(vo::test::eventually([&] {
                    std::error_code busy;
                    kept.emplace(name, busy);
                    return !busy;
                }));
                kept->send("kept");
                ++delivered;
            }
            std::error_code error;
            auto refused = std::make_unique<pipe::server>(spelling, recorder(refused_log), error);
            EXPECT_EQ(error, pipe::status::server_exists);
            EXPECT_FALSE(refused->is_open());
            *refused = pipe::server(spelling, recorder(refused_log), error);
            EXPECT_EQ(error, pipe::status::server_exists) << "tried again at once";
            EXPECT_FALSE(refused->is_open());
            refused->close(error);
            EXPECT_FALSE(error) << error.message();
            refused.reset();
            try {
                const pipe::server thrown(spelling, recorder(refused_log));
                ADD_FAILURE() << "a second server of the name started";
            } catch (const std::system_error& failure) {
                EXPECT_EQ(failure.code(), pipe::status::server_exists);
            }
            kept.reset();
            still_served("after the refusals");
        }
    }
    EXPECT_TRUE(refused_log->all().empty());
}

// What a handler that blocks until it is let go sees of its own lifetime.
struct handler_lifetime {
    // Shared by the handler's thread, the destroying thread and the test, hence the atomics. Each
    // of them holds the structure through a shared_ptr, so a flag can still be set or read after
    // the handler or the server is gone.
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> handler_destroyed{false};
    std::atomic<bool> server_destroyed{false};
    std::atomic<bool> ran_after_destruction{false};
};

class blocking_handler {
public:
    explicit blocking_handler(std::shared_ptr<handler_lifetime> lifetime) : m_lifetime(std::move(lifetime)) {}
    // Has to be declared because the destructor below suppresses the implicit move. Moving leaves
    // the source's pointer null, which is how the destructor tells an emptied temporary from the
    // handler in use. Declaring it also removes the copy constructor, so there is never a second
    // live copy to set the flag early.
    blocking_handler(blocking_handler&& other) noexcept = default;
    ~blocking_handler()
    {
        // Moved-from objects have no lifetime to report; without this check, destroying one would
        // dereference a null pointer.
        if (m_lifetime)
            m_lifetime->handler_destroyed = true;
    }

    void operator()(const pipe::message& m) const
    {
        // The notice that ends the connection comes through the same handler and must not block or
        // touch the flags.
        if (m.kind != pipe::message_kind::data)
            return;
        m_lifetime->entered = true;
        // The wait is bounded, so a test that stops early at a failed assertion does not leave the
        // handler blocked for good.
        vo::test::eventually_set(m_lifetime->release, std::chrono::seconds(60));
        // Checked at the last moment of the call: a flag already set here means that destruction
        // finished while this call was still running.
        if (m_lifetime->handler_destroyed || m_lifetime->server_destroyed)
            m_lifetime->ran_after_destruction = true;
    }

private:
    std::shared_ptr<handler_lifetime> m_lifetime;
};

TEST(CppServer, DestroyingAServerWaitsForTheHandlerThatIsRunning)
{
    const auto name = unique_pipe_name();
    auto lifetime = std::make_shared<handler_lifetime>();
    // The optional lets another thread end the server's life at a chosen moment, and the
    // shared_ptr keeps the optional itself alive for that thread.
    auto server = std::make_shared<std::optional<pipe::server>>();
    server->emplace(name, blocking_handler(lifetime));

    pipe::send_one_shot(name, "hold on");
    // The handler must already be running when the destruction starts; otherwise the destructor
    // would have nothing to wait for and the test would prove nothing.
    ASSERT_TRUE(vo::test::eventually_set(lifetime->entered, std::chrono::seconds(30)));
    {
        // The thread sets the flag only once reset() has returned, so the flag means that the
        // server's destructor is complete. The checks after this block count on both steps having
        // finished.
        vo::test::watched_thread destroyer([server, lifetime] {
            server->reset();
            lifetime->server_destroyed = true;
        });
        // Closing takes the server's pipe away first; once no instance of
        // the name is left, the destroyer is inside the close, waiting.
        ASSERT_TRUE(vo::test::eventually(
            [&] {
                // A probe that connects, or fails with another status such as a busy pipe, means
                // that the name still exists, and the test tries again. Only file_not_found ends
                // the wait.
                std::error_code error;
                pipe::client probe(name, error);
                return error == pipe::status::file_not_found;
            },
            std::chrono::seconds(30)));
        EXPECT_FALSE(lifetime->server_destroyed) << "the destructor returned while its handler ran";
        EXPECT_FALSE(lifetime->handler_destroyed) << "the handler was destroyed while it ran";
        // Set after the two checks above, since from here on the handler may return and the
        // destructor may rightly finish.
        lifetime->release = true;
    }
    EXPECT_TRUE(lifetime->server_destroyed);
    EXPECT_TRUE(lifetime->handler_destroyed);
    EXPECT_FALSE(lifetime->ran_after_destruction);
}

TEST(CppServer, AServerClosedFromItsOwnHandlerReportsADeadlockAndServesOn)
{
    const auto name = unique_pipe_name();
    auto log = std::make_shared<vo::test::recording<received>>();
    auto from_handler = std::make_shared<std::error_code>();
    auto server = std::make_shared<std::optional<pipe::server>>();
    // The handler captures the pointer that owns its own server, so the two keep each other alive
    // until the server is closed explicitly.
    server->emplace(name, [log, from_handler, server](const pipe::message& m) {
        // The form with an error code is used so that the refusal comes back as a value instead of
        // an exception thrown inside the handler.
        if (m.kind == pipe::message_kind::data && m.bytes == "close yourself")
            (*server)->close(*from_handler);
        // Recorded after the close attempt, so a logged "close yourself" shows that the handler
        // went on past it and that `from_handler` has been written.
        log->add({m.kind, std::string(m.bytes), std::string(m.pipe), m.error});
    });

    pipe::send_one_shot(name, "close yourself");
    pipe::send_one_shot(name, "still there?");
    const auto data = data_of(
        log->wait_until([](const std::vector<received>& so_far) { return data_of(so_far).size() >= 2; }, 30000));
    ASSERT_EQ(data.size(), 2u);
    // Safe to compare once both messages are in the log, because the handler writes the code
    // before it adds the first of them.
    EXPECT_EQ(*from_handler, pipe::status::possible_deadlock);
    EXPECT_EQ(data[1].bytes, "still there?");
    // The refused close must leave the object open and owning its server; otherwise the final
    // close from this thread would have nothing to act on.
    EXPECT_TRUE((*server)->is_open());
    (*server)->close();  // the handler holds `server`: break the cycle
}

// ---- Exceptions from handlers -------------------------------------------------

struct handled_exception {
    std::string bytes;  // of the message being handled
    std::string what;   // the exception's, or the name of its type
    std::uint64_t sequence = 0;
};

// An exception_ptr cannot be inspected directly, so the exception is thrown again and caught by
// type. A runtime_error gives its own text, the number 42 gives "int 42", and other types share
// one fixed text.
std::string describe(std::exception_ptr thrown)
{
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        // The text is copied into the returned string before the handler ends, as the exception
        // object may not outlive it.
        return e.what();
    } catch (int number) {
        return "int " + std::to_string(number);
    } catch (...) {
        return "something else";
    }
}

struct throwing_case {
    const char* message;
    // Throws when called. The row's function pointer is copied into the server's handler, which
    // therefore does not depend on the loop variable.
    void (*thrower)();
    const char* described;
};

const throwing_case throwing_cases[] = {
    {"standard", [] { throw std::runtime_error("a standard exception"); }, "a standard exception"},
    {"int", [] { throw 42; }, "int 42"},
};

TEST(CppServer, AnExceptionFromAHandlerGoesToTheExceptionHandlerAndTheServerServesOn)
{
    for (const throwing_case& row : throwing_cases) {
        SCOPED_TRACE(row.message);
        const auto name = unique_pipe_name(row.message);
        auto log = std::make_shared<vo::test::recording<received>>();
        auto handled = std::make_shared<vo::test::recording<handled_exception>>();
        const pipe::server server(
            name,
            [log, thrower = row.thrower](const pipe::message& m) {
                // The throw happens before the message is logged, so "throw" never reaches the log
                // and "and then" is the one data message there.
                if (m.kind == pipe::message_kind::data && m.bytes == "throw")
                    thrower();
                log->add({m.kind, std::string(m.bytes), std::string(m.pipe), m.error});
            },
            [handled](const pipe::message& m, std::exception_ptr thrown) {
                // The exception handler is given the same message that was being handled, which
                // lets the test match the exception to "throw".
                handled->add({std::string(m.bytes), describe(thrown)});
            });

        pipe::send_one_shot(name, "throw");
        pipe::send_one_shot(name, "and then");
        const auto data = data_of(
            log->wait_until([](const std::vector<received>& so_far) { return data_of(so_far).size() >= 1; }, 30000));
        // Getting "and then" at all shows that the server survived the exception; a count of two
        // would mean that the first call had not thrown.
        ASSERT_EQ(data.size(), 1u);
        EXPECT_EQ(data[0].bytes, "and then");
        const auto exceptions = handled->wait_for(1, 30000);
        ASSERT_EQ(exceptions.size(), 1u);
        EXPECT_EQ(exceptions[0].bytes, "throw");
        EXPECT_EQ(exceptions[0].what, row.described);
    }
}

// Without an exception handler, or when it throws too, the exception ends the
// process with std::terminate before it can reach the library; so does a
// server destroyed from inside its own handler, which the library cannot close.
struct terminating_case {
    const char* what;
    void (*run)(const std::string& name);
    const char* says;  // what tell_when_terminated prints
};

// Tells on standard error that std::terminate ended the process, and with
// which exception, so that a death by a crash does not pass for it.
void tell_when_terminated()
{
    // Runs inside the death test's statement, so the handler is replaced in the child process
    // alone and the test runner keeps its own.
    std::set_terminate([] {
        // Inside a terminate handler this is the exception that caused the termination, or null
        // when std::terminate was called with none being handled. The rows tell the two cases
        // apart by the printed text.
        const std::exception_ptr current = std::current_exception();
        std::fprintf(stderr, "std::terminate with %s\n", current ? describe(current).c_str() : "no exception");
        // A terminate handler must not return; aborting also gives the abnormal exit that a death
        // test requires.
        std::abort();
    });
}

// Keeps the calling thread, and with it the server in the caller's scope, alive while the handler
// runs on another thread. It never returns, so the caller's server is not destroyed on the way
// out.
[[noreturn]] void wait_to_be_terminated()
{
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::exit(0);  // no termination: the death test fails
}

const terminating_case terminating_cases[] = {
    {"no exception handler",
     [](const std::string& name) {
         const pipe::server server(name, [](const pipe::message&) { throw std::runtime_error("left the handler"); });
         pipe::send_one_shot(name, "throw");
         wait_to_be_terminated();
     },
     "std::terminate with left the handler"},
    {"an exception handler that throws",
     [](const std::string& name) {
         // The exception handler throws the same exception again, so the process must end with the
         // same text as in the row without one.
         const pipe::server server(
             name, [](const pipe::message&) { throw std::runtime_error("left the handler"); },
             [](const pipe::message&, std::exception_ptr thrown) { std::rethrow_exception(thrown); });
         pipe::send_one_shot(name, "throw");
         wait_to_be_terminated();
     },
     "std::terminate with left the handler"},
    {"a server destroyed by its own handler",
     [](const std::string& name) {
         auto server = std::make_shared<std::optional<pipe::server>>();
         // The handler resets the optional that holds its own server, so the server's destructor
         // runs inside the handler's call. No exception is in flight there, hence "no exception"
         // in the expected text.
         server->emplace(name, [server](const pipe::message&) { server->reset(); });
         pipe::send_one_shot(name, "destroy yourself");
         wait_to_be_terminated();
     },
     "std::terminate with no exception"},
};

TEST(CppServerDeathTest, WhatTheLibraryMustNotSeeTerminatesTheProcess)
{
    for (const terminating_case& row : terminating_cases) {
        SCOPED_TRACE(row.what);
        const auto name = unique_pipe_name(std::to_string(&row - terminating_cases));
        // The expected text is matched against the child's standard error. A crash would also end
        // the child, but without the line that tell_when_terminated prints, so the row would fail.
        EXPECT_DEATH(
            {
                tell_when_terminated();
                row.run(name);
            },
            row.says);
    }
}

}  // namespace
