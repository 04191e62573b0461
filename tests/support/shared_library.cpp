/*
 * Wraps the system's loader, LoadLibraryA on Windows and dlopen elsewhere, behind one handle that
 * is null when nothing is loaded.
 */
#include "support/shared_library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace vo::test {

#if defined(_WIN32)

shared_library::shared_library(const std::string& path) : m_native(LoadLibraryA(path.c_str())) {}

void* shared_library::symbol(const char* name) const
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m_native), name));
}

bool shared_library::unload()
{
    const bool unloaded = m_native != nullptr && FreeLibrary(static_cast<HMODULE>(m_native));
    m_native = nullptr;
    return unloaded;
}

#else

// RTLD_NOW makes an unresolved symbol fail the load here instead of a later call.
shared_library::shared_library(const std::string& path) : m_native(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}

void* shared_library::symbol(const char* name) const { return dlsym(m_native, name); }

bool shared_library::unload()
{
    const bool unloaded = m_native != nullptr && dlclose(m_native) == 0;
    // Cleared even on failure, so a second call or the destructor does not release the handle
    // again.
    m_native = nullptr;
    return unloaded;
}

#endif

shared_library::~shared_library() { unload(); }

}  // namespace vo::test
