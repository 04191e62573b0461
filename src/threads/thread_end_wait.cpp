/*
 * Keeps one process-wide flag; once it is cleared, wait_for_thread_end returns at once, and
 * nothing here sets it again.
 */
#include "threads/thread_end_wait.h"

#include <atomic>

namespace vo::threads {
namespace {

std::atomic<bool> waits_allowed{true};

}  // namespace

void forbid_waits_for_thread_end() { waits_allowed.store(false); }

bool can_wait_for_thread_end() { return waits_allowed.load(); }

void wait_for_thread_end(vo::platform::handle thread)
{
    if (can_wait_for_thread_end())
        vo::platform::wait_for_thread(thread);
}

}  // namespace vo::threads
