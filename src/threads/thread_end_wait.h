// Whether a teardown may wait for a thread's very end.
//
// Not while the Win32 loader unloads the library: a thread's end takes the
// loader's lock, which the unloading thread holds for the whole of the
// library's detach. There a teardown waits only until each thread has let go
// of everything of the library's that it touches and has only its return
// left to run.
#pragma once

#include "platform/platform.h"

namespace vo::threads {

// Called by the library's detach notification when the library is freed.
void forbid_waits_for_thread_end();

bool can_wait_for_thread_end();

// Waits for the thread's end where that is allowed.
void wait_for_thread_end(vo::platform::handle thread);

}  // namespace vo::threads
