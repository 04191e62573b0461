// The emulated kernel objects and the process's table of their handles.
//
// Handle values are never reused, so a stale handle fails with 6 instead of
// reaching another object. Every operation takes its own reference to the
// object, so closing a handle while another thread uses it is safe: the
// object lives until the last operation on it has returned.
#pragma once

#include "common/os_error.h"
#include "platform/platform.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace vo::platform::posix {

// What `current_thread` gives, as on Win32: it always means the calling thread.
inline constexpr handle current_thread_pseudo_handle = ~handle{1};

class kernel_object {
public:
    virtual ~kernel_object() = default;

    // The handle has been closed: end what the object stands for and wake
    // every thread that waits on it.
    virtual void close() {}

    // In a forked child: closes the descriptors that the object holds, in
    // this process only. The parent's connections go on (a socket ends only
    // when its last descriptor closes), and nothing is told or woken.
    virtual void forget_in_forked_child() {}

    // The process is ending with the handle still open: gives up what other
    // processes would find left of the object once it has gone, while the
    // process's threads may still use it.
    virtual void leave_at_process_exit() {}
};

class handle_table {
public:
    static handle_table& instance();

    // A new handle for `object`, or `null_handle` when there is no memory.
    handle insert(std::shared_ptr<kernel_object> object);

    std::shared_ptr<kernel_object> find(handle h) const;

    // Removes the handle and gives its object, null when it was not open.
    std::shared_ptr<kernel_object> remove(handle h);

    // In a forked child: every handle is dropped, and its object is kept
    // for good, not closed, since it stands for the parent's pipe or thread;
    // only its descriptors are closed, so that the child keeps no end of
    // the parent's connections open.
    void forget_inherited();

    // At the process's exit: every object that is open leaves what it would
    // leave behind (kernel_object::leave_at_process_exit).
    void leave_at_process_exit();

private:
    // Shared by lookups, so that the receive threads of many servers, which
    // look their handles up at every call, never wait for each other.
    mutable std::shared_mutex m_mutex;
    std::unordered_map<handle, std::shared_ptr<kernel_object>> m_objects;
    handle m_next = 0x100;
};

// The object of `h` if it is open and of type T; otherwise sets error 6.
template <class T>
std::shared_ptr<T> find_object(handle h)
{
    auto object = std::dynamic_pointer_cast<T>(handle_table::instance().find(h));
    if (object == nullptr)
        set_last_error(os_error::invalid_handle);
    return object;
}

}  // namespace vo::platform::posix
