// The shared library carries its own C++ runtime. That runtime keeps an
// emergency pool for exceptions, allocated when it starts, which nothing gives
// back when the library is unloaded. This object is made before every other
// static object of the library and destroyed after all of them, and then
// returns the pool, so that loading and unloading the library leaves nothing
// behind.
namespace __gnu_cxx {
void __freeres() noexcept;
}

namespace {

struct runtime_teardown {
    runtime_teardown() = default;
    ~runtime_teardown() { __gnu_cxx::__freeres(); }
    runtime_teardown(const runtime_teardown&) = delete;
    runtime_teardown& operator=(const runtime_teardown&) = delete;
};

__attribute__((init_priority(101))) runtime_teardown teardown;

}  // namespace
