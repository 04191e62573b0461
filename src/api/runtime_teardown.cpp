// The shared library carries its own C++ runtime. That runtime keeps an
// emergency pool for exceptions, allocated when it starts, which nothing gives
// back when the library is unloaded. This object is made before every other
// static object of the library and destroyed after all of them, and then
// returns the pool, so that loading and unloading the library leaves nothing
// behind.
#include "registry/process_exit.h"

namespace __gnu_cxx {
void __freeres() noexcept;
}

namespace {

struct runtime_teardown {
    runtime_teardown() = default;
    // At exit the library's threads may still run and throw: the process
    // gives the pool back itself.
    ~runtime_teardown()
    {
        if (!vo::process_exiting())
            __gnu_cxx::__freeres();
    }
    runtime_teardown(const runtime_teardown&) = delete;
    runtime_teardown& operator=(const runtime_teardown&) = delete;
};

__attribute__((init_priority(101))) runtime_teardown teardown;

}  // namespace
