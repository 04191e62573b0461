// Reads what a test must know of a pool's threads before it pushes.
#pragma once

#include "threads/pool.h"

namespace vo::threads {

class pool_probe {
public:
    // Every worker has parked, and no temporary working thread is left that
    // could still take a task from the queue: one started for an earlier
    // push may begin to run only after later pushes.
    static bool at_rest(pool& tasks)
    {
        if (!tasks._m_all_workers_parked())
            return false;
        detail::lock_scope scope(tasks.temporaries_lock);
        for (const pool::thread_record* record : tasks.temporaries)
            if (record->state == pool::thread_state::busy)
                return false;
        return true;
    }

    // The workers marked idle (parked, or about to suspend themselves).
    static std::size_t parked_workers(pool& tasks)
    {
        detail::lock_scope scope(tasks.workers_lock);
        std::size_t idle = 0;
        for (const pool::thread_record* record : tasks.workers)
            idle += record->state == pool::thread_state::idle ? 1 : 0;
        return idle;
    }
};

}  // namespace vo::threads
