// Wake events as a flag under a critical section, with a condition variable.
#include "platform/platform.h"

#include <windows.h>

#include <new>

namespace vo::platform {
namespace {

struct native_event {
    CRITICAL_SECTION section;
    CONDITION_VARIABLE signalled_cond;
    BOOL signalled;
};

static_assert(sizeof(wake_event::storage) >= sizeof(native_event));
static_assert(alignof(wake_event) >= alignof(native_event));

native_event* native(wake_event& event) { return reinterpret_cast<native_event*>(event.storage); }

}  // namespace

void initialize_wake_event(wake_event& event)
{
    native_event* const state = new (event.storage) native_event;
    InitializeCriticalSection(&state->section);
    InitializeConditionVariable(&state->signalled_cond);
    state->signalled = FALSE;
}

void signal_wake_event(wake_event& event)
{
    native_event* const state = native(event);
    EnterCriticalSection(&state->section);
    state->signalled = TRUE;
    LeaveCriticalSection(&state->section);
    WakeConditionVariable(&state->signalled_cond);
}

// A wait that wakes early without a signal (the system allows that) waits
// again for what is left of the time.
bool wait_wake_event(wake_event& event, std::uint32_t timeout_ms)
{
    native_event* const state = native(event);
    const ULONGLONG until = GetTickCount64() + timeout_ms;
    EnterCriticalSection(&state->section);
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        if (state->signalled || now >= until)
            break;
        SleepConditionVariableCS(&state->signalled_cond, &state->section, static_cast<DWORD>(until - now));
    }
    const bool signalled = state->signalled != FALSE;
    state->signalled = FALSE;
    LeaveCriticalSection(&state->section);
    return signalled;
}

void delete_wake_event(wake_event& event) { DeleteCriticalSection(&native(event)->section); }

}  // namespace vo::platform
