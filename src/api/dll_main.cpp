// The DLL's entry point for load and unload notifications. The run-time
// start-up around it constructs and destroys the library's static objects;
// it only notes, for their teardown, an unload that comes because the
// process ends. Declared with plain types so that the core needs no
// <windows.h>; the signature is BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID),
// which the C run-time's DLL start-up calls as _DllMain@12, before it
// destroys the static objects.
#include "registry/process_exit.h"
#include "threads/thread_end_wait.h"

namespace {

constexpr unsigned long dll_process_detach = 0;

}  // namespace

extern "C" int __stdcall DllMain(void*, unsigned long reason, void* reserved);

extern "C" int __stdcall DllMain(void*, unsigned long reason, void* reserved)
{
    // A process detach carries a non-null `reserved` when the process ends
    // rather than the library being freed.
    if (reason == dll_process_detach && reserved != nullptr)
        vo::note_process_exit();
    // Freed by the host: the static objects' teardown runs under the
    // loader's lock, which every ending thread needs.
    if (reason == dll_process_detach && reserved == nullptr)
        vo::threads::forbid_waits_for_thread_end();
    return 1;
}
