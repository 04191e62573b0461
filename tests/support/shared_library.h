// Loading the library at run time, as a host that chooses when to load and
// unload it does.
#pragma once

#include <string>

namespace vo::test {

class shared_library {
public:
    explicit shared_library(const std::string& path);
    ~shared_library();  // unloads it if still loaded
    shared_library(const shared_library&) = delete;
    shared_library& operator=(const shared_library&) = delete;

    bool loaded() const { return m_native != nullptr; }

    // The address of an export, or null.
    void* symbol(const char* name) const;

    template <class Function>
    Function function(const char* name) const
    {
        return reinterpret_cast<Function>(symbol(name));
    }

    // Unloads it now: its static objects are destroyed before this returns.
    bool unload();

private:
    void* m_native;
};

}  // namespace vo::test
