// The emulation's process-wide objects, in one place so that their order is
// fixed. They are made before the other static objects and destroyed after
// them, since other static objects close handles as they are destroyed: the
// library's registry closes its pipes when the library is unloaded. The
// service goes before the table it uses. (Priority 101 is left to the C++
// runtime's teardown in the shared library.)
//
// They are destroyed when the library is unloaded, once its threads have
// ended, but not once the process is ending: the library's threads run on
// until the process ends and still use them.
#include "platform/posix/handle_table.h"
#include "platform/posix/pipe_service.h"

#include <atomic>
#include <new>

namespace vo::platform::posix {

std::atomic<bool> exiting{false};

namespace {

template <class T>
class kept_at_exit {
public:
    kept_at_exit() { new (m_storage) T; }
    ~kept_at_exit()
    {
        if (!exiting.load())
            get().~T();
    }
    kept_at_exit(const kept_at_exit&) = delete;
    kept_at_exit& operator=(const kept_at_exit&) = delete;

    T& get() { return *std::launder(reinterpret_cast<T*>(m_storage)); }

private:
    alignas(T) unsigned char m_storage[sizeof(T)];
};

__attribute__((init_priority(102))) kept_at_exit<handle_table> process_handles;
__attribute__((init_priority(103))) kept_at_exit<pipe_service> process_pipe_service;

}  // namespace

handle_table& handle_table::instance() { return process_handles.get(); }

pipe_service& pipe_service::instance() { return process_pipe_service.get(); }

}  // namespace vo::platform::posix

namespace vo::platform {

void keep_process_objects_at_exit()
{
    posix::exiting.store(true);
    posix::handle_table::instance().leave_at_process_exit();
}

}  // namespace vo::platform::posix
