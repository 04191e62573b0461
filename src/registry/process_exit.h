// Whether the process is ending, told apart from the library being unloaded.
//
// On Win32 the system stops every other thread of the process before the
// library's static objects are destroyed at exit, and the loader says why it
// detaches the library. On Linux the library's threads run on while exit()
// destroys the static objects of the host and of the library, and the same
// destructors run at exit and at dlclose: the library watches for exit with a
// handler of its own and tells an unload by the loader's finalisation step.
//
// Once the process is ending no callback is called and no server is torn
// down: what a callback would reach may already be gone, and the system
// closes every pipe end of the process.
#pragma once

namespace vo {

// Called by the loader's unload notification when the process is ending.
void note_process_exit();

// Makes sure that exit() marks the process as ending before it destroys the
// host's static objects made up to now. Called when a server starts or a
// handle opens.
void watch_for_process_exit();

bool process_exiting();

}  // namespace vo
