// Places in the library's code where a test can stop a thread, so that an
// interleaving that the scheduler produces only now and then can be made to
// happen every time. The library passes each point on its way; a test holds
// a point, waits until a thread waits there, does what must meet that thread
// in that state, and releases it. Built only with VOPIPE_FAULT_INJECTION;
// without it `pass` is an empty inline function and the rest does not exist.
#pragma once

#include <cstdint>

namespace vo::platform::hold_points {

enum class point {
    worker_parking,        // a pool worker has marked itself idle and is about to suspend itself
    wake_found_running,    // a push resumed the worker it chose and found it not suspended yet
    service_listing,       // the emulation's service thread is about to list a change (holding its lock)
    receive_connecting,    // a receive thread has its pipe end lent for a connect and is about to wait for a client
    server_probed,         // a starting server found no server of its name listening and is about to create its pipe
    door_shut,             // the emulation's service thread has shut an instance's door and is about to take its client
    section_contended,     // a thread found a critical section owned by another thread and is about to wait for it
    chunk_writing,         // a sender, holding its send locks, is about to write one chunk of a framed message
    receive_disconnected,  // a receive thread has ended a connection and disconnected; it listens after its pause
    service_accepting,     // the emulation's service thread has a client to take at an instance's door
    region_recording,      // POSIX: a thread records a new region, holding the lock of the table of regions
    region_table_forking,  // POSIX: a fork is about to take the lock of the table of regions
    worker_returning,      // a pool worker has run and destroyed a task and is about to take the next one
    worker_woken,          // a parked pool worker has been resumed and is about to take a task
};

#if defined(VOPIPE_FAULT_INJECTION)

// Counts a pass of `p` by the calling thread, and while `p` is held waits
// there until it is released.
void pass(point p);

// Makes every thread that passes `p` from now on wait there.
void hold(point p);

// Lets every thread waiting at `p` go on; later passes go straight through.
void release(point p);

// Ends every hold, as `release` of each point does.
void release_all();

// How many threads wait at `p` now.
std::uint32_t waiting(point p);

// How many times threads have passed `p` since the process started.
std::uint64_t passes(point p);

#else

inline void pass(point) {}

#endif

}  // namespace vo::platform::hold_points
