/*
 * Passes the thread calls to Win32, which keeps the suspend counts and ids itself. Thread creation
 * can also be made to fail by fault injection, with the error of a real memory shortage.
 */
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/win32/native_handle.h"

#include <process.h>

namespace vo::platform {

handle create_thread(thread_proc proc, void* argument, std::uint32_t* id)
{
    if (fault_injection::triggered(fault_injection::operation::thread_creation)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return null_handle;
    }
    unsigned thread_id = 0;
    // _beginthreadex sets up the C runtime's data for the thread. It returns 0 on failure, not -1.
    const auto result = _beginthreadex(nullptr, 0, proc, argument, 0, id != nullptr ? id : &thread_id);
    return static_cast<handle>(result);
}

std::uint32_t suspend_thread(handle thread) { return SuspendThread(native(thread)); }

std::uint32_t resume_thread(handle thread) { return ResumeThread(native(thread)); }

bool wait_for_thread(handle thread) { return WaitForSingleObject(native(thread), INFINITE) == WAIT_OBJECT_0; }

bool terminate_thread(handle thread, std::uint32_t exit_code)
{
    return TerminateThread(native(thread), exit_code) != FALSE;
}

// This pseudo handle means whichever thread uses it, so another thread cannot use it to reach this
// one.
handle current_thread() { return from_native(GetCurrentThread()); }

std::uint32_t current_thread_id() { return GetCurrentThreadId(); }

void sleep_ms(std::uint32_t milliseconds) { Sleep(milliseconds); }

// Windows has no fork, so the callback is dropped.
void on_forked_child(void (*)()) {}

void keep_process_objects_at_exit() {}

}  // namespace vo::platform
