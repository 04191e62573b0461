/*
 * VoPipe for C++17 hosts: RAII servers and client handles, and statuses as
 * std::error_code, over the C functions of VoPipe.h.
 *
 * Header-only: it adds no export and no ABI of its own, so a host built with
 * any C++17 compiler uses the same libVoPipe.so or VoPipe.dll as a C host.
 * It needs nothing but the standard library and VoPipe.h.
 *
 *   vo::pipe::server server("my-pipe", [](const vo::pipe::message& m) {
 *       if (m.kind == vo::pipe::message_kind::data)
 *           consume(m.bytes);
 *   });
 *   vo::pipe::send_one_shot("my-pipe", "hello");
 *
 * Every operation has two forms: one that throws std::system_error, and one
 * that takes a std::error_code&, sets it and never throws. The codes are of
 * vo::pipe::category(), whose message() names each status as VoPipe's status
 * table does.
 */
#ifndef VOPIPE_HPP
#define VOPIPE_HPP

#include "VoPipe.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace vo::pipe {

/* ---- Statuses ------------------------------------------------------------ */

/* The statuses that VoPipe's functions return: the library's own codes and
 * the system errors that it passes through and documents. Any other system
 * error number is a valid value too. */
enum class status : std::uint32_t {
    success = PIPE_SUCCESS,
    invalid_parameter = PIPE_ERR_INVALID_PARAMETER,
    no_memory = PIPE_ERR_NO_MEMORY,
    possible_deadlock = PIPE_ERR_POSSIBLE_DEADLOCK,
    internal = PIPE_ERR_INTERNAL,
    create_pipe = PIPE_ERR_CREATE_PIPE,
    server_not_found = PIPE_ERR_SERVER_NOT_FOUND,
    api_size = PIPE_ERR_API_SIZE,
    server_exists = PIPE_ERR_SERVER_EXISTS,
    send_no_handle = PIPE_ERR_SEND_NO_HANDLE,
    close_no_handle = PIPE_ERR_CLOSE_NO_HANDLE,
    handle_not_open = PIPE_ERR_HANDLE_NOT_OPEN,
    file_not_found = 2,
    access_denied = 5,
    invalid_handle = 6,
    not_enough_memory = 8,
    broken_pipe = 109,
    filename_exceeds_range = 206,
    bad_pipe = 230,
    pipe_busy = 231,
    no_data = 232,
    pipe_not_connected = 233,
    pipe_connected = 535,
    pipe_listening = 536,
};

struct status_description {
    std::uint32_t value;
    const char* name;
    const char* meaning;
};

namespace detail {

/* 87, 111, 1131 and 1359 are system error numbers that the library also
 * returns as codes of its own; they carry the library's names. */
inline constexpr status_description status_table[] = {
    {PIPE_SUCCESS, "PIPE_SUCCESS", "the call succeeded"},
    {2, "ERROR_FILE_NOT_FOUND", "no server of that name is listening"},
    {5, "ERROR_ACCESS_DENIED", "access to the pipe was denied"},
    {6, "ERROR_INVALID_HANDLE", "the handle is not valid"},
    {8, "ERROR_NOT_ENOUGH_MEMORY", "the system is out of memory"},
    {PIPE_ERR_INVALID_PARAMETER, "PIPE_ERR_INVALID_PARAMETER",
     "a null or empty name, a null callback, null data or length 0, or (VoPipe.hpp) a message of more than "
     "4294967295 bytes"},
    {109, "ERROR_BROKEN_PIPE", "the other end of the pipe was closed"},
    {PIPE_ERR_NO_MEMORY, "PIPE_ERR_NO_MEMORY", "the library could not allocate what the call needed"},
    {206, "ERROR_FILENAME_EXCED_RANGE", "the pipe name is too long"},
    {230, "ERROR_BAD_PIPE", "the pipe is in a state that does not allow this"},
    {231, "ERROR_PIPE_BUSY", "every instance of the pipe is serving another client"},
    {232, "ERROR_NO_DATA", "the pipe is being closed"},
    {233, "ERROR_PIPE_NOT_CONNECTED", "no process is on the other end of the pipe"},
    {535, "ERROR_PIPE_CONNECTED", "a client is already connected to the pipe"},
    {536, "ERROR_PIPE_LISTENING", "the pipe is waiting for a client to connect"},
    {PIPE_ERR_POSSIBLE_DEADLOCK, "PIPE_ERR_POSSIBLE_DEADLOCK", "a server was started or closed from inside a callback"},
    {PIPE_ERR_INTERNAL, "PIPE_ERR_INTERNAL", "the library failed in a way it has no other code for"},
    {PIPE_ERR_CREATE_PIPE, "PIPE_ERR_CREATE_PIPE", "the server end of the pipe could not be created"},
    {PIPE_ERR_SERVER_NOT_FOUND, "PIPE_ERR_SERVER_NOT_FOUND", "no server of that name is registered"},
    {PIPE_ERR_API_SIZE, "PIPE_ERR_API_SIZE", "the function table's cbSize is not sizeof(PIPE_COMM_API)"},
    {PIPE_ERR_SERVER_EXISTS, "PIPE_ERR_SERVER_EXISTS", "a server of that name already exists"},
    {PIPE_ERR_SEND_NO_HANDLE, "PIPE_ERR_SEND_NO_HANDLE", "no client handle of that name is open"},
    {PIPE_ERR_CLOSE_NO_HANDLE, "PIPE_ERR_CLOSE_NO_HANDLE", "no client handle of that name is open to close"},
    {PIPE_ERR_HANDLE_NOT_OPEN, "PIPE_ERR_HANDLE_NOT_OPEN", "the client handle's pipe is not open"},
};

}  // namespace detail

/* The name and meaning of a status, or null for a system error number that
 * VoPipe does not document. */
inline const status_description* describe(std::uint32_t value) noexcept
{
    for (const status_description& entry : detail::status_table)
        if (entry.value == value)
            return &entry;
    return nullptr;
}

namespace detail {

class status_category final : public std::error_category {
public:
    const char* name() const noexcept override { return "vopipe"; }

    /* "PIPE_ERR_SERVER_EXISTS: a server of that name already exists";
     * "system error 4711" for a number without a name. */
    std::string message(int value) const override
    {
        const std::uint32_t number = static_cast<std::uint32_t>(value);
        if (const status_description* entry = describe(number))
            return std::string(entry->name) + ": " + entry->meaning;
        return "system error " + std::to_string(number);
    }
};

}  // namespace detail

/* The category of every status. Like any header-only category it is one
 * object per module: on Windows, codes made in two DLLs of one host compare
 * by value() and category().name(), not by category(). */
inline const std::error_category& category() noexcept
{
    static const detail::status_category instance;
    return instance;
}

inline std::error_code make_error_code(status value) noexcept
{
    return {static_cast<int>(static_cast<std::uint32_t>(value)), category()};
}

/* A status that a function of VoPipe.h returned, as an error code. */
inline std::error_code to_error_code(std::uint32_t value) noexcept { return make_error_code(static_cast<status>(value)); }

}  // namespace vo::pipe

namespace std {
template <>
struct is_error_code_enum<vo::pipe::status> : true_type {};
}  // namespace std

namespace vo::pipe {

/* ---- Names and bytes ------------------------------------------------------ */

/* A pipe name as the C functions take it, NUL-terminated: from a C string or
 * a std::string, which must outlive the call it is given to. */
class pipe_name {
public:
    pipe_name(const char* name) noexcept : m_name(name) {}
    pipe_name(const std::string& name) noexcept : m_name(name.c_str()) {}

    const char* c_str() const noexcept { return m_name; }

private:
    const char* m_name;
};

namespace detail {

/* The library takes 32-bit lengths. A longer message is not cut: it is not
 * sent at all, none of its bytes is read, and the send gives
 * PIPE_ERR_INVALID_PARAMETER; the throwing forms also name its length. */
inline bool too_long_to_send(std::string_view bytes) noexcept
{
    return bytes.size() != static_cast<std::uint32_t>(bytes.size());
}

inline std::uint32_t checked_send(const char* name, std::string_view bytes, std::int32_t use_handle) noexcept
{
    if (too_long_to_send(bytes))
        return PIPE_ERR_INVALID_PARAMETER;
    return SendPipeMsg(name, bytes.data(), static_cast<std::uint32_t>(bytes.size()), use_handle);
}

inline void throw_if_send_failed(const std::error_code& error, const char* name, std::string_view bytes)
{
    if (!error)
        return;
    std::string what = std::string("SendPipeMsg '") + (name != nullptr ? name : "(null)") + "'";
    if (too_long_to_send(bytes))
        what += ": the message has " + std::to_string(bytes.size()) +
                " bytes, more than the 4294967295 of one send; nothing was sent";
    throw std::system_error(error, what);
}

inline void throw_if_failed(std::uint32_t value, const char* function, const char* name)
{
    if (value != PIPE_SUCCESS)
        throw std::system_error(to_error_code(value),
                                std::string(function) + " '" + (name != nullptr ? name : "(null)") + "'");
}

}  // namespace detail

/* Sends one message: opens the pipe (retrying while the server is busy or not
 * there yet, about 6 s at most), writes, closes. */
inline void send_one_shot(pipe_name name, std::string_view bytes, std::error_code& error) noexcept
{
    error = to_error_code(detail::checked_send(name.c_str(), bytes, 0));
}

inline void send_one_shot(pipe_name name, std::string_view bytes)
{
    std::error_code error;
    send_one_shot(name, bytes, error);
    detail::throw_if_send_failed(error, name.c_str(), bytes);
}

/* ---- Servers --------------------------------------------------------------- */

enum class message_kind { data, end_of_connection };

/* What a handler is given. The views belong to the library and are valid
 * only during the call: copy what must outlive it. */
struct message {
    message_kind kind;
    /* data: the message's bytes; empty when the library could not allocate
     * its copy of the message, which is then lost.
     * end_of_connection: the 62-byte PIPE_OFFLINE_INFO notice. */
    std::string_view bytes;
    /* The server's pipe name, always whole. */
    std::string_view pipe;
    /* end_of_connection: the error that ended the connection, 0 when the
     * client ended it with the close signal (109 when it went away without
     * it). Always 0 for data. */
    std::uint32_t error;
};

/* Called with an exception that a handler let out and the message it was
 * handling. */
using exception_handler = std::function<void(const message&, std::exception_ptr)>;

namespace detail {

/* What the library holds for a server: its context pointer is this object's
 * address. It lives on the heap and a server object owns it through a
 * pointer, so moving the server object leaves the library's pointer valid. */
class server_state {
public:
    server_state(const char* name, exception_handler on_exception)
        : m_name(name), m_on_exception(std::move(on_exception))
    {
    }
    virtual ~server_state() = default;
    server_state(const server_state&) = delete;
    server_state& operator=(const server_state&) = delete;

    const std::string& name() const noexcept { return m_name; }

    /* The library's callback. No exception leaves it: one that the handler
     * lets out goes to the exception handler, and without one, or when that
     * throws too, ends the process with std::terminate, as an exception
     * that leaves a std::thread's function does. */
    static std::int32_t VOPIPE_CALL deliver(std::uint32_t code, const void* data, std::uint32_t length,
                                            const char* pipe, void* context) noexcept
    {
        auto* self = static_cast<server_state*>(context);
        const message delivered = make_message(code, data, length, pipe);
        try {
            self->handle(delivered);
        } catch (...) {
            if (!self->m_on_exception)
                std::terminate();
            try {
                self->m_on_exception(delivered, std::current_exception());
            } catch (...) {
                std::terminate();
            }
        }
        return 0;
    }

private:
    virtual void handle(const message& delivered) const = 0;

    static message make_message(std::uint32_t code, const void* data, std::uint32_t length, const char* pipe) noexcept
    {
        const std::string_view bytes(static_cast<const char*>(data), data != nullptr ? length : 0);
        if (code != PIPE_MSG_OFFLINE)
            return {message_kind::data, bytes, pipe, 0};
        std::uint32_t error = 0;
        if (bytes.size() == sizeof(PIPE_OFFLINE_INFO)) {
            // dwError is little-endian whatever the host's byte order.
            const auto* last = reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size();
            error = std::uint32_t{last[-4]} | std::uint32_t{last[-3]} << 8 | std::uint32_t{last[-2]} << 16 |
                    std::uint32_t{last[-1]} << 24;
        }
        return {message_kind::end_of_connection, bytes, pipe, error};
    }

    std::string m_name;
    exception_handler m_on_exception;
};

template <class Handler>
class server_state_of final : public server_state {
public:
    template <class Given>
    server_state_of(const char* name, Given&& handler, exception_handler on_exception)
        : server_state(name, std::move(on_exception)), m_handler(std::forward<Given>(handler))
    {
    }

private:
    void handle(const message& delivered) const override { std::invoke(m_handler, delivered); }

    Handler m_handler;
};

}  // namespace detail

/*
 * A pipe server: started by the constructor, closed by close() or the
 * destructor, which return once the library has stopped calling the handler.
 * A process has one server per name (compared without case): a second
 * server object of a name the process serves is refused with
 * status::server_exists, is not open, and its close and destructor close
 * nothing.
 *
 * The handler is any callable that takes a const message&. The library calls
 * it on the threads of its pool, several at once: it must be safe to call
 * concurrently, and so it is called as const (a mutable lambda is refused).
 * It is never called after close() or the destructor has returned, and
 * moving the server object does not move the handler.
 *
 * No exception reaches the library. One that the handler lets out is given,
 * with the message, to `on_exception`, and the server serves on; without an
 * exception handler, or when it throws too, the process ends with
 * std::terminate, as when an exception leaves a std::thread's function: a
 * handler that failed is not silently skipped.
 *
 * A server cannot be closed from inside a handler (the library would wait
 * for the handler itself): close(error) then reports possible_deadlock and
 * leaves the server open, and the destructor, which cannot report, ends the
 * process with std::terminate rather than let the library call a destroyed
 * handler.
 */
class server {
public:
    server() noexcept = default;

    template <class Handler>
    server(pipe_name name, Handler&& handler, exception_handler on_exception = {})
    {
        check_handler<Handler>();
        detail::throw_if_failed(start(name.c_str(), make_state(name.c_str(), std::forward<Handler>(handler),
                                                               std::move(on_exception))),
                                "InitPipeServer", name.c_str());
    }

    /* Handlers given to these forms must be movable, or copyable, without
     * throwing: they report every failure through `error`. */
    template <class Handler>
    server(pipe_name name, Handler&& handler, exception_handler on_exception, std::error_code& error) noexcept
    {
        check_handler<Handler>();
        static_assert(std::is_nothrow_constructible_v<std::decay_t<Handler>, Handler&&>,
                      "this form never throws, so the handler must be given by a copy or move that cannot: "
                      "std::move it, or use the form that throws");
        std::unique_ptr<detail::server_state> state;
        try {
            state = make_state(name.c_str(), std::forward<Handler>(handler), std::move(on_exception));
        } catch (const std::bad_alloc&) {
            error = make_error_code(status::no_memory);
            return;
        }
        error = to_error_code(start(name.c_str(), std::move(state)));
    }

    template <class Handler>
    server(pipe_name name, Handler&& handler, std::error_code& error) noexcept
        : server(name, std::forward<Handler>(handler), exception_handler{}, error)
    {
    }

    server(server&& other) noexcept : m_state(std::move(other.m_state)) {}

    server& operator=(server&& other) noexcept
    {
        if (this != &other) {
            close_or_terminate();
            m_state = std::move(other.m_state);
        }
        return *this;
    }

    server(const server&) = delete;
    server& operator=(const server&) = delete;

    ~server() { close_or_terminate(); }

    bool is_open() const noexcept { return m_state != nullptr; }
    explicit operator bool() const noexcept { return is_open(); }

    /* The name it serves; empty when it is not open. */
    std::string_view name() const noexcept { return m_state ? std::string_view(m_state->name()) : std::string_view(); }

    /* Stops the server and waits for the handler calls already queued. A
     * server that is not open closes with success. */
    void close(std::error_code& error) noexcept
    {
        error.clear();
        if (!m_state)
            return;
        const std::uint32_t closed = ClosePipeServer(m_state->name().c_str());
        // Not found: someone closed it by name through VoPipe.h, which waits
        // for the handler just the same.
        if (closed == PIPE_SUCCESS || closed == PIPE_ERR_SERVER_NOT_FOUND)
            m_state.reset();
        error = to_error_code(closed);
    }

    void close()
    {
        std::error_code error;
        close(error);
        if (error)
            throw std::system_error(error, "ClosePipeServer '" + std::string(name()) + "'");
    }

private:
    template <class Handler>
    static constexpr void check_handler()
    {
        static_assert(std::is_invocable_v<const std::decay_t<Handler>&, const message&>,
                      "a handler is called as const with a const vo::pipe::message&, on several threads at once");
    }

    template <class Handler>
    static std::unique_ptr<detail::server_state> make_state(const char* name, Handler&& handler,
                                                            exception_handler on_exception)
    {
        if (name == nullptr)
            return nullptr;
        return std::make_unique<detail::server_state_of<std::decay_t<Handler>>>(
            name, std::forward<Handler>(handler), std::move(on_exception));
    }

    std::uint32_t start(const char* name, std::unique_ptr<detail::server_state> state) noexcept
    {
        if (!state)
            return InitPipeServer(name, nullptr, nullptr);  // the library's answer to a null name
        const std::uint32_t started =
            InitPipeServer(state->name().c_str(), &detail::server_state::deliver, state.get());
        if (started == PIPE_SUCCESS)
            m_state = std::move(state);
        return started;
    }

    void close_or_terminate() noexcept
    {
        std::error_code ignored;
        close(ignored);
        if (m_state)
            std::terminate();
    }

    std::unique_ptr<detail::server_state> m_state;
};

/* ---- Client handles ---------------------------------------------------------- */

/*
 * A client handle that stays open: OpenPipe in the constructor,
 * ClosePipeHandle in close() or the destructor. A server serves one client
 * at a time, so an open client keeps every other sender of its name out: a
 * second client of the name (in any spelling: names are compared without
 * case) is refused with status::pipe_busy while a server of this library
 * serves the first. The library keeps handles by name: were a second one
 * opened (a foreign server with two instances of the name), the sends and
 * the first close of either client would act on the one opened first.
 */
class client {
public:
    client() noexcept = default;

    explicit client(pipe_name name)
    {
        std::string kept = name.c_str() != nullptr ? name.c_str() : "";
        detail::throw_if_failed(OpenPipe(name.c_str()), "OpenPipe", name.c_str());
        m_name = std::move(kept);
    }

    client(pipe_name name, std::error_code& error) noexcept
    {
        std::string kept;
        try {
            kept = name.c_str() != nullptr ? name.c_str() : "";
        } catch (const std::bad_alloc&) {
            error = make_error_code(status::no_memory);
            return;
        }
        error = to_error_code(OpenPipe(name.c_str()));
        if (!error)
            m_name = std::move(kept);
    }

    client(client&& other) noexcept : m_name(std::exchange(other.m_name, std::string())) {}

    client& operator=(client&& other) noexcept
    {
        if (this != &other) {
            std::error_code ignored;
            close(ignored);
            m_name = std::exchange(other.m_name, std::string());
        }
        return *this;
    }

    client(const client&) = delete;
    client& operator=(const client&) = delete;

    /* Closes the handle; a failure cannot be reported here: call close() to
     * see it. */
    ~client()
    {
        std::error_code ignored;
        close(ignored);
    }

    bool is_open() const noexcept { return !m_name.empty(); }
    explicit operator bool() const noexcept { return is_open(); }
    std::string_view name() const noexcept { return m_name; }

    /* Writes one message through the handle; a connection the server lost is
     * opened again once. A client that is not open reports send_no_handle. */
    void send(std::string_view bytes, std::error_code& error) noexcept
    {
        error = is_open() ? to_error_code(detail::checked_send(m_name.c_str(), bytes, 1))
                          : make_error_code(status::send_no_handle);
    }

    void send(std::string_view bytes)
    {
        std::error_code error;
        send(bytes, error);
        detail::throw_if_send_failed(error, m_name.c_str(), bytes);
    }

    /* Sends the close signal and closes the handle. A client that is not open
     * closes with success. */
    void close(std::error_code& error) noexcept
    {
        error.clear();
        if (!is_open())
            return;
        error = to_error_code(ClosePipeHandle(m_name.c_str()));
        m_name.clear();
    }

    void close()
    {
        const std::string closing = m_name;
        std::error_code error;
        close(error);
        if (error)
            throw std::system_error(error, "ClosePipeHandle '" + closing + "'");
    }

private:
    std::string m_name;
};

}  // namespace vo::pipe

#endif /* VOPIPE_HPP */
