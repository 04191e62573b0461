#include "common/pipe_constants.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/win32/native_handle.h"
#include "platform/win32/pipe_security.h"

#include <cstdint>
#include <cstring>

namespace vo::platform {

namespace {

// Whether an instance is its name's only one. Windows refuses a first
// instance beside others by itself; Wine creates it all the same, but counts
// the instances, so the count refuses it there. Two first instances made at
// the same moment on such a system may then both be refused, never both made.
bool only_instance(HANDLE instance)
{
    DWORD instances = 0;
    return GetNamedPipeHandleStateA(instance, nullptr, &instances, nullptr, nullptr, nullptr, 0) != FALSE &&
           instances == 1;
}

}  // namespace

handle create_pipe_instance(const char* path, pipe_instance_kind kind)
{
    static pipe_security security;  // built once, for every instance of the process
    const bool first = kind == pipe_instance_kind::first;
    // Clients of other machines are refused: the pipe serves this machine's
    // processes only, and the authenticated users include network logons.
    const HANDLE instance = CreateNamedPipeA(
        path, PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES,
        PIPE_BUFFER_SIZE, PIPE_BUFFER_SIZE, 0, security.attributes());
    if (first && instance != INVALID_HANDLE_VALUE && !only_instance(instance)) {
        CloseHandle(instance);
        SetLastError(ERROR_ACCESS_DENIED);
        return invalid_handle;
    }
    return from_native(instance);
}

// A client lends its server its identity, never the right to act as it: a
// server that impersonates the client can see who it is and check its access,
// but open nothing as the client.
handle open_pipe(const char* path)
{
    return from_native(CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
}

bool connect_pipe(handle server) { return ConnectNamedPipe(native(server), nullptr) != FALSE; }

bool peek_pipe(handle end, std::uint32_t& available)
{
    DWORD count = 0;
    const bool ok = PeekNamedPipe(native(end), nullptr, 0, nullptr, &count, nullptr) != FALSE;
    available = count;
    return ok;
}

bool peek_pipe_message(handle end, std::uint32_t& left_in_message)
{
    DWORD left = 0;
    const bool ok = PeekNamedPipe(native(end), nullptr, 0, nullptr, nullptr, &left) != FALSE;
    left_in_message = left;
    return ok;
}

bool read_pipe(handle end, void* buffer, std::uint32_t size, std::uint32_t& bytes_read)
{
    DWORD count = 0;
    const bool ok = ReadFile(native(end), buffer, size, &count, nullptr) != FALSE;
    bytes_read = count;
    return ok;
}

namespace {

bool set_wait_mode(HANDLE pipe, DWORD wait_mode)
{
    DWORD mode = PIPE_READMODE_MESSAGE | wait_mode;
    return SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr) != FALSE;
}

bool restore_blocking_mode(HANDLE pipe)
{
    if (fault_injection::triggered(fault_injection::operation::pipe_wait_mode)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return set_wait_mode(pipe, PIPE_WAIT);
}

}  // namespace

bool set_server_read_mode(handle server, server_read_mode mode)
{
    if (mode == server_read_mode::blocking)
        return restore_blocking_mode(native(server));
    return set_wait_mode(native(server), PIPE_NOWAIT);
}

// In no-wait mode a read returns at once: with the message at the head of
// the pipe, an empty one included, or failing with 232 when none waits. An
// end in blocking mode is switched for the read and put back at once, since
// its connect must wait. When it cannot be, the call fails with the error of
// that restore: a caller that went on as if it had read would wait on an end
// that waits for nothing. What the read took is dropped; the next call tries
// the restore again.
bool read_pipe_if_waiting(handle server, void* buffer, std::uint32_t size, std::uint32_t& bytes_read,
                          server_read_mode mode)
{
    bytes_read = 0;
    if (mode == server_read_mode::no_wait)
        return read_pipe(server, buffer, size, bytes_read);
    if (!set_wait_mode(native(server), PIPE_NOWAIT))
        return false;
    const bool ok = read_pipe(server, buffer, size, bytes_read);
    const DWORD error = GetLastError();
    if (!restore_blocking_mode(native(server))) {
        bytes_read = 0;
        return false;
    }
    SetLastError(error);
    return ok;
}

bool write_pipe(handle end, const void* data, std::uint32_t size, std::uint32_t& bytes_written)
{
    DWORD count = 0;
    const bool ok = WriteFile(native(end), data, size, &count, nullptr) != FALSE;
    bytes_written = count;
    return ok;
}

bool write_pipe_parts(handle end, const void* head, std::uint32_t head_size, const void* body,
                      std::uint32_t body_size, void* room, std::uint32_t& bytes_written)
{
    bytes_written = 0;
    if (room == nullptr || body_size > UINT32_MAX - head_size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    auto* joined = static_cast<std::uint8_t*>(room);
    std::memcpy(joined, head, head_size);
    std::memcpy(joined + head_size, body, body_size);
    return write_pipe(end, joined, head_size + body_size, bytes_written);
}

bool disconnect_pipe(handle server) { return DisconnectNamedPipe(native(server)) != FALSE; }

// Nothing pending on the end (1168, ERROR_NOT_FOUND) leaves nothing to end.
bool cancel_pipe_calls(handle server)
{
    return CancelIoEx(native(server), nullptr) != FALSE || GetLastError() == ERROR_NOT_FOUND;
}

}  // namespace vo::platform
