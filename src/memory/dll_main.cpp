// The DLL's entry point for load and unload notifications. It has nothing to
// do: the run-time start-up around it constructs and destroys the library's
// static objects. Declared with plain types so that the core needs no
// <windows.h>; the signature is BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID),
// which the C run-time's DLL start-up calls as _DllMain@12.
extern "C" int __stdcall DllMain(void*, unsigned long, void*);

extern "C" int __stdcall DllMain(void*, unsigned long, void*) { return 1; }
