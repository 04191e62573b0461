#include "registry/process_exit.h"

#include <atomic>
#include <cstdlib>

namespace vo {
namespace {

std::atomic<bool> exiting{false};

#if !defined(_WIN32)
std::atomic<bool> unloading{false};
std::atomic<bool> watching{false};

// The loader's finalisation of the library runs this before the library's
// exit handlers when the library is unloaded, and after them when the
// process exits, where exit() has run them itself.
__attribute__((destructor)) void note_unload() { unloading.store(true); }

// Registered for the library: exit() calls it in the reverse order of
// registration, before the destructors of the host's static objects made
// earlier; an unload calls it too, after note_unload.
void on_exit_handlers()
{
    if (!unloading.load())
        note_process_exit();
}
#endif

}  // namespace

void note_process_exit() { exiting.store(true); }

void watch_for_process_exit()
{
#if !defined(_WIN32)
    // Once per load: each registration stays until exit or unload.
    if (!watching.exchange(true))
        std::atexit(&on_exit_handlers);
#endif
}

bool process_exiting() { return exiting.load(); }

}  // namespace vo
