#include "support/unread_stdout.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vo::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t chunk = 512;

#if defined(_WIN32)

HANDLE reader_of(std::uintptr_t reader) { return reinterpret_cast<HANDLE>(reader); }

// Opens a pipe; fills its write end with writes that do not wait, as far as
// `full` asks; gives the write end as a C run-time descriptor.
int open_pipe(bool full, std::uintptr_t& reader, std::uint64_t& filled)
{
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, nullptr, 4096))
        return -1;
    reader = reinterpret_cast<std::uintptr_t>(read_end);
    if (full) {
        DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
        SetNamedPipeHandleState(write_end, &mode, nullptr, nullptr);
        const char bytes[chunk] = {};
        DWORD written = 0;
        while (WriteFile(write_end, bytes, chunk, &written, nullptr) && written > 0)
            filled += written;
        mode = PIPE_READMODE_BYTE | PIPE_WAIT;
        SetNamedPipeHandleState(write_end, &mode, nullptr, nullptr);
    }
    return _open_osfhandle(reinterpret_cast<std::intptr_t>(write_end), _O_WRONLY | _O_BINARY);
}

void make_standard_output(int descriptor)
{
    _dup2(descriptor, 1);
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
}

std::size_t read_waiting(std::uintptr_t reader, char* buffer, std::size_t size)
{
    DWORD available = 0;
    if (!PeekNamedPipe(reader_of(reader), nullptr, 0, nullptr, &available, nullptr) || available == 0)
        return 0;
    DWORD read = 0;
    if (!ReadFile(reader_of(reader), buffer, static_cast<DWORD>(size), &read, nullptr))
        return 0;
    return read;
}

void close_reader(std::uintptr_t reader) { CloseHandle(reader_of(reader)); }
int duplicate(int descriptor) { return _dup(descriptor); }
void close_descriptor(int descriptor) { _close(descriptor); }

#else

int open_pipe(bool full, std::uintptr_t& reader, std::uint64_t& filled)
{
    int ends[2];
    if (pipe(ends) != 0)
        return -1;
    reader = static_cast<std::uintptr_t>(ends[0]);
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    if (full) {
        fcntl(ends[1], F_SETFL, O_NONBLOCK);
        const char bytes[chunk] = {};
        for (ssize_t written; (written = write(ends[1], bytes, chunk)) > 0;)
            filled += static_cast<std::uint64_t>(written);
        fcntl(ends[1], F_SETFL, 0);  // as a host's standard output is: a write waits
    }
    return ends[1];
}

void make_standard_output(int descriptor) { dup2(descriptor, 1); }

std::size_t read_waiting(std::uintptr_t reader, char* buffer, std::size_t size)
{
    const ssize_t got = read(static_cast<int>(reader), buffer, size);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

void close_reader(std::uintptr_t reader) { close(static_cast<int>(reader)); }
int duplicate(int descriptor) { return dup(descriptor); }
void close_descriptor(int descriptor) { close(descriptor); }

#endif

}  // namespace

unread_stdout::unread_stdout(fill how)
{
    std::fflush(stdout);
    const int writer = open_pipe(how == fill::full, m_reader, m_filling);
    if (writer < 0)
        return;
    m_saved = duplicate(1);
    make_standard_output(writer);
    close_descriptor(writer);
    m_ready = m_saved >= 0 && (how == fill::with_room || m_filling > 0);
}

unread_stdout::~unread_stdout()
{
    if (m_saved < 0)
        return;
    make_standard_output(m_saved);
    close_descriptor(m_saved);
    drain();
    close_reader(m_reader);
}

std::string unread_stdout::drain()
{
    char buffer[4096];
    auto quiet_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quiet_since < 300ms) {
        std::size_t got = read_waiting(m_reader, buffer, sizeof buffer);
        if (got == 0) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        quiet_since = std::chrono::steady_clock::now();
        const char* text = buffer;
        const std::size_t skipped = static_cast<std::size_t>(std::min<std::uint64_t>(m_filling, got));
        m_filling -= skipped;
        m_read.append(text + skipped, got - skipped);
    }
    return m_read;
}

}  // namespace vo::test
