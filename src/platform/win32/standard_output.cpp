#include "platform/platform.h"

#include <windows.h>

#include <atomic>
#include <cstring>

namespace vo::platform {
namespace {

// What the system tells of a pipe end (FILE_PIPE_LOCAL_INFORMATION), asked
// of ntdll since no Win32 function gives a pipe's free write quota.
struct pipe_local_information {
    ULONG type, configuration, maximum_instances, current_instances;
    ULONG inbound_quota, read_data_available, outbound_quota, write_quota_available;
    ULONG state, end;
};
struct io_status_block {
    union {
        LONG status;
        PVOID pointer;
    };
    ULONG_PTR information;
};
using query_information_file = LONG(NTAPI*)(HANDLE, io_status_block*, PVOID, ULONG, int);
constexpr int file_pipe_local_information = 24;
constexpr int most_waits_for_another_text = 100;  // of 1 ms or more each

// Whether a write of `length` bytes to the pipe returns without waiting for
// its reader: the pipe's free quota must hold it all. A pipe that cannot be
// asked is taken as full.
bool pipe_takes_at_once(HANDLE pipe, DWORD length)
{
    static const auto query = reinterpret_cast<query_information_file>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationFile")));
    if (query == nullptr)
        return false;
    pipe_local_information information{};
    io_status_block status{};
    if (query(pipe, &status, &information, sizeof information, file_pipe_local_information) < 0)
        return false;
    return information.write_quota_available >= length;
}

}  // namespace

bool write_standard_output_at_once(const char* text)
{
    // One text at a time, so that two texts never both count on the same
    // free quota. A write that was found room for returns at once, so the
    // next waits little; should one be held all the same (the host filled
    // the pipe in between), the others give up after a moment.
    static std::atomic<bool> writing{false};
    for (int attempt = 0; writing.exchange(true); ++attempt) {
        if (attempt == most_waits_for_another_text)
            return false;
        Sleep(1);
    }
    struct done_writing {
        ~done_writing() { writing.store(false); }
    } done;
    const HANDLE stream = GetStdHandle(STD_OUTPUT_HANDLE);
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE)
        return false;
    const auto length = static_cast<DWORD>(std::strlen(text));
    const DWORD type = GetFileType(stream);
    if (type == FILE_TYPE_UNKNOWN || (type == FILE_TYPE_PIPE && !pipe_takes_at_once(stream, length)))
        return false;
    DWORD written = 0;
    return WriteFile(stream, text, length, &written, nullptr) != FALSE && written == length;
}

}  // namespace vo::platform
