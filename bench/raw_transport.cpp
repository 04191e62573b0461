/*
 * Moves whole messages between one server and one client at a time, with one implementation over
 * Win32 named pipes and another over Unix-domain stream sockets. A server must listen, then
 * accept, read until a read fails, and call end_connection before it accepts again. On Windows the
 * pipe itself keeps message bounds, and the listening instance becomes the connection, so ending a
 * connection must open a new instance. On Linux the listening socket stays and each accept yields
 * a second one, while a 4-byte length before each message restores the bounds that a stream lacks.
 * Both sides mark an absent handle with -1.
 */
#include "raw_transport.h"

#if defined(_WIN32)
#include <windows.h>

#include <cstring>
#else
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace bench::raw {

#if defined(_WIN32)
namespace {

std::string path_of(const std::string& name) { return "\\\\.\\pipe\\vopipe-bench-raw-" + name; }
HANDLE native(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

server::~server()
{
    // If a client was connected, this puts a fresh instance into m_listener, which the lines below
    // then close.
    end_connection();
    if (m_listener != -1)
        CloseHandle(native(m_listener));
}

bool server::listen(const std::string& name)
{
    // Kept because end_connection opens the next instance under the same name.
    m_name = name;
    const HANDLE instance = CreateNamedPipeA(path_of(name).c_str(), PIPE_ACCESS_DUPLEX,
                                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                             PIPE_UNLIMITED_INSTANCES, buffer_size, buffer_size, 0, nullptr);
    if (instance == INVALID_HANDLE_VALUE)
        return false;
    m_listener = reinterpret_cast<std::intptr_t>(instance);
    return true;
}

// A client may have come before the connect (535), and even have written
// and closed its end again (232): what it wrote still waits to be read.
bool server::accept()
{
    m_connected = ConnectNamedPipe(native(m_listener), nullptr) != FALSE || GetLastError() == ERROR_PIPE_CONNECTED ||
                  GetLastError() == ERROR_NO_DATA;
    return m_connected;
}

// In message mode one ReadFile takes one message. A message longer than `size` makes the call
// fail, so false does not always mean that the client has gone.
bool server::read_message(void* buffer, std::uint32_t size, std::uint32_t& length)
{
    DWORD got = 0;
    const bool ok = ReadFile(native(m_listener), buffer, size, &got, nullptr) != FALSE;
    length = got;
    return ok;
}

bool server::peek(std::uint32_t& available)
{
    DWORD waiting = 0;
    // With no buffer and size 0 nothing is taken out of the pipe; only the count of waiting bytes
    // is asked for.
    const bool ok = PeekNamedPipe(native(m_listener), nullptr, 0, nullptr, &waiting, nullptr) != FALSE;
    available = waiting;
    return ok;
}

// A new instance listens before the old one goes, so that a client that
// comes before the next accept finds the name and is not told that it is
// busy, nor that it does not exist.
void server::end_connection()
{
    if (!m_connected)
        return;
    // Held apart, because listen() overwrites m_listener with the new instance.
    const HANDLE served = native(m_listener);
    m_connected = false;
    if (!listen(m_name))
        m_listener = -1;
    DisconnectNamedPipe(served);
    CloseHandle(served);
}

bool client::connect(const std::string& name, std::uint32_t& error)
{
    const HANDLE end = CreateFileA(path_of(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   0, nullptr);
    if (end == INVALID_HANDLE_VALUE) {
        // Read at once, before another system call can replace it. A pipe whose instances are all
        // taken gives 231 here, and a missing name gives 2.
        error = GetLastError();
        return false;
    }
    error = 0;
    m_end = reinterpret_cast<std::intptr_t>(end);
    return true;
}

bool client::write_message(const void* data, std::uint32_t length)
{
    DWORD written = 0;
    return WriteFile(native(m_end), data, length, &written, nullptr) != FALSE && written == length;
}

bool client::write_message_parts(const void* head, std::uint32_t head_length, const void* body,
                                 std::uint32_t body_length)
{
    // Widened before the addition, so that the room is sized from a sum that cannot wrap at 32
    // bits.
    const std::size_t length = std::size_t{head_length} + body_length;
    // The room only grows, so after the largest message later ones cost two copies and no
    // allocation.
    if (m_room.size() < length)
        m_room.resize(length);
    std::memcpy(m_room.data(), head, head_length);
    std::memcpy(m_room.data() + head_length, body, body_length);
    return write_message(m_room.data(), static_cast<std::uint32_t>(length));
}

void client::close()
{
    if (m_end != -1)
        CloseHandle(native(m_end));
    m_end = -1;
}

#else
namespace {

// A socket file in /tmp, as the emulation's instances are.
socklen_t address_of(const std::string& name, sockaddr_un& address)
{
    const std::string path = "/tmp/.vopipe-bench-raw-" + name;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // A longer path is cut to leave one byte, which the memset above has made the terminating
    // null. The returned length counts that null.
    const std::size_t length = std::min(path.size(), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path, path.data(), length);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1);
}

// A stream may hand over fewer bytes than asked, so this reads on until `size` are there. End of
// stream or an error gives false, even after part has arrived; size 0 succeeds without a read.
bool read_all(int socket, void* buffer, std::size_t size)
{
    auto* into = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t got = ::read(socket, into, size);
        if (got <= 0) {
            if (got < 0 && errno == EINTR)
                continue;
            return false;
        }
        into += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Sends the parts as one stream of bytes, with as few calls as the socket
// allows: one, for what fits its buffer.
bool send_all(int socket, iovec* parts, std::size_t count)
{
    while (count > 0) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE would by
        // default end the process.
        ssize_t put = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (put <= 0) {
            if (put < 0 && errno == EINTR)
                continue;
            return false;
        }
        // Drops the parts that went out whole, empty ones included. With parts of 4, 10 and 0
        // bytes and 6 sent, the first goes, `put` falls to 2, and the second is left with 8 bytes
        // from its offset 2. The caller's array is changed on the way.
        while (count > 0 && static_cast<std::size_t>(put) >= parts->iov_len) {
            put -= static_cast<ssize_t>(parts->iov_len);
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + put;
            parts->iov_len -= static_cast<std::size_t>(put);
        }
    }
    return true;
}

}  // namespace

server::~server()
{
    end_connection();
    // m_listener is set only after a successful bind, so the file removed here is the one this
    // server made.
    if (m_listener != -1) {
        ::close(static_cast<int>(m_listener));
        sockaddr_un address;
        address_of(m_name, address);
        unlink(address.sun_path);
    }
}

bool server::listen(const std::string& name)
{
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    const socklen_t length = address_of(name, address);
    // bind fails if the socket file already exists. Once listening, clients can connect and write
    // before accept is called.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 16) != 0) {
        if (listener >= 0)
            ::close(listener);
        return false;
    }
    m_name = name;
    m_listener = listener;
    return true;
}

bool server::accept()
{
    const int connection = ::accept4(static_cast<int>(m_listener), nullptr, nullptr, SOCK_CLOEXEC);
    m_connection = connection;
    m_connected = connection >= 0;
    return m_connected;
}

bool server::read_message(void* buffer, std::uint32_t size, std::uint32_t& length)
{
    length = 0;
    std::uint32_t declared = 0;
    const int connection = static_cast<int>(m_connection);
    // A length above `size` is refused before its body is read, so the stream then stands inside a
    // message and the connection must be ended.
    if (!read_all(connection, &declared, sizeof declared) || declared > size)
        return false;
    length = declared;
    return read_all(connection, buffer, declared);
}

bool server::peek(std::uint32_t& available)
{
    int waiting = 0;
    const bool ok = ioctl(static_cast<int>(m_connection), FIONREAD, &waiting) == 0;
    // Counts the length prefix too, so a waiting 10-byte message shows as 14.
    available = static_cast<std::uint32_t>(waiting);
    return ok;
}

void server::end_connection()
{
    if (m_connected)
        ::close(static_cast<int>(m_connection));
    m_connection = -1;
    m_connected = false;
}

bool client::connect(const std::string& name, std::uint32_t& error)
{
    const int end = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    const socklen_t length = address_of(name, address);
    if (end < 0 || ::connect(end, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        // Saved before the close below, which could change errno.
        error = static_cast<std::uint32_t>(errno);
        if (end >= 0)
            ::close(end);
        return false;
    }
    error = 0;
    m_end = end;
    return true;
}

bool client::write_message(const void* data, std::uint32_t length)
{
    return write_message_parts(data, length, nullptr, 0);
}

// The length before the message, and the message from where its parts are.
bool client::write_message_parts(const void* head, std::uint32_t head_length, const void* body,
                                 std::uint32_t body_length)
{
    std::uint32_t length = head_length + body_length;
    // The length goes in the machine's own byte order, as both ends run on one machine.
    iovec parts[3] = {{&length, sizeof length},
                      {const_cast<void*>(head), head_length},
                      {const_cast<void*>(body), body_length}};
    return send_all(static_cast<int>(m_end), parts, 3);
}

void client::close()
{
    if (m_end != -1)
        ::close(static_cast<int>(m_end));
    // Makes a second close harmless, since the destructor calls it as well.
    m_end = -1;
}

#endif

}  // namespace bench::raw
