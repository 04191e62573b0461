// Whether the process is ending. On Win32 the system stops every other thread
// of the process before the library's static objects are destroyed at exit,
// so their teardown must not wait for any thread of the library.
#pragma once

namespace vo {

// Called by the loader's unload notification when the process is ending.
void note_process_exit();

bool process_exiting();

}  // namespace vo
