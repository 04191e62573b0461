#include "registry/process_exit.h"

#include "platform/platform.h"

#include <atomic>

#if !defined(_WIN32)
// The C++ ABI's registration of a handler for exit or for the unload of the
// object whose handle is given.
extern "C" int __cxa_atexit(void (*handler)(void*), void* argument, void* object);
extern "C" void* __dso_handle;
#endif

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
void on_exit_handlers(void*)
{
    if (!unloading.load())
        note_process_exit();
}
#endif

}  // namespace

void note_process_exit()
{
    exiting.store(true);
    vo::platform::keep_process_objects_at_exit();
}

void watch_for_process_exit()
{
#if !defined(_WIN32)
    // Once per load: each registration stays until exit or unload.
    // Registered for this library by its handle, so that an unload runs and
    // removes it also where atexit itself is wrapped, as under TSan.
    if (!watching.exchange(true))
        __cxa_atexit(&on_exit_handlers, nullptr, &__dso_handle);
#endif
}

bool process_exiting() { return exiting.load(); }

}  // namespace vo
