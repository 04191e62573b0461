// Which threads are running a host callback at this moment.
//
// A server's teardown waits for the callbacks of its pool; an operation that
// can start such a teardown, or wait for one, asks `inside_callback` first so
// that a callback can never end up waiting for itself.
#pragma once

#include "threads/static_critical_section.h"

#include <cstdint>

namespace vo {

// Marks the calling thread as running a callback for the scope's lifetime.
// Scopes link themselves into one process-wide list, so no allocation is
// needed and none can fail.
class callback_scope {
public:
    callback_scope();
    ~callback_scope();
    callback_scope(const callback_scope&) = delete;
    callback_scope& operator=(const callback_scope&) = delete;

private:
    friend bool inside_callback();

    std::uint32_t m_thread_id;
    std::uint32_t m_fork_generation;  // the process's forks when the scope was listed
    callback_scope* m_previous = nullptr;
    callback_scope* m_next = nullptr;
};

// Whether the calling thread is running a callback.
bool inside_callback();

// In a forked child: the listed scopes lie on the stacks of the parent's
// threads, which the child does not have and whose memory it reuses for its
// own, so the list starts empty. A scope of the forking thread itself then
// ends without touching the list: that thread runs no callback of any
// server of the child. Needs g_csCallbacks made afresh.
void forget_inherited_callback_scopes();

}  // namespace vo

// Guards the list of running scopes. Made before the registry and gone after
// it, since the registry's teardown still runs the callbacks queued then.
extern vo::threads::static_critical_section g_csCallbacks;
