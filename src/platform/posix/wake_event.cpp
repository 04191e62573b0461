// Wake events as a flag under a mutex, with a condition on the monotonic clock.
#include "platform/platform.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <new>

namespace vo::platform {
namespace {

struct native_event {
    pthread_mutex_t mutex;
    pthread_cond_t signalled_cond;
    bool signalled;
};

// native_event is built inside the event's own storage, so it has to fit there in size and
// alignment.
static_assert(sizeof(wake_event::storage) >= sizeof(native_event));
static_assert(alignof(wake_event) >= alignof(native_event));

native_event* native(wake_event& event) { return reinterpret_cast<native_event*>(event.storage); }

// An absolute time, so waking early does not lengthen the wait. With 600000000 ns on the clock,
// 1700 ms gives 1300000000 ns, carried into one more second and 300000000 ns; both parts are below
// a second, so one carry is enough.
timespec deadline_after(std::uint32_t timeout_ms)
{
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += static_cast<time_t>(timeout_ms / 1000);
    at.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

}  // namespace

void initialize_wake_event(wake_event& event)
{
    native_event* const state = new (event.storage) native_event;
    pthread_mutex_init(&state->mutex, nullptr);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Must match the clock deadline_after reads, because the default is the realtime clock.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&state->signalled_cond, &attributes);
    pthread_condattr_destroy(&attributes);
    state->signalled = false;
}

void signal_wake_event(wake_event& event)
{
    native_event* const state = native(event);
    pthread_mutex_lock(&state->mutex);
    // Set under the mutex, so a waiter cannot miss it between its check and its sleep. Signals
    // sent before a wait merge into one.
    state->signalled = true;
    pthread_cond_signal(&state->signalled_cond);
    pthread_mutex_unlock(&state->mutex);
}

bool wait_wake_event(wake_event& event, std::uint32_t timeout_ms)
{
    native_event* const state = native(event);
    const timespec until = deadline_after(timeout_ms);
    pthread_mutex_lock(&state->mutex);
    int waited = 0;
    // Rechecks the flag after spurious wakeups; a flag already set returns without sleeping, even
    // with a timeout of 0.
    while (!state->signalled && waited != ETIMEDOUT)
        waited = pthread_cond_timedwait(&state->signalled_cond, &state->mutex, &until);
    // Reading the flag, not the wait's result, counts a signal that arrives right at the deadline;
    // clearing it lets one wait consume it.
    const bool signalled = state->signalled;
    state->signalled = false;
    pthread_mutex_unlock(&state->mutex);
    return signalled;
}

void delete_wake_event(wake_event& event)
{
    native_event* const state = native(event);
    pthread_cond_destroy(&state->signalled_cond);
    pthread_mutex_destroy(&state->mutex);
}

}  // namespace vo::platform
