#include "platform/posix/handle_table.h"

#include "common/os_error.h"

#include <new>

namespace vo::platform::posix {

handle handle_table::insert(std::shared_ptr<kernel_object> object)
{
    try {
        std::lock_guard lock(m_mutex);
        const handle h = m_next;
        m_objects.emplace(h, std::move(object));
        m_next += 4;
        return h;
    } catch (const std::bad_alloc&) {
        set_last_error(os_error::not_enough_memory);
        return null_handle;
    }
}

std::shared_ptr<kernel_object> handle_table::find(handle h) const
{
    std::shared_lock lock(m_mutex);
    const auto found = m_objects.find(h);
    return found != m_objects.end() ? found->second : nullptr;
}

std::shared_ptr<kernel_object> handle_table::remove(handle h)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_objects.find(h);
    if (found == m_objects.end())
        return nullptr;
    auto object = std::move(found->second);
    m_objects.erase(found);
    return object;
}

void handle_table::forget_inherited()
{
    // Reachable for as long as the child runs, so that no leak check takes
    // the parent's objects for the child's.
    static auto* inherited = new std::unordered_map<handle, std::shared_ptr<kernel_object>>;
    new (&m_mutex) std::shared_mutex;  // a thread that held it did not come along
    for (auto& entry : m_objects) {
        entry.second->forget_in_forked_child();
        inherited->insert(std::move(entry));
    }
    m_objects.clear();
}

void handle_table::leave_at_process_exit()
{
    std::lock_guard lock(m_mutex);
    for (auto& entry : m_objects)
        entry.second->leave_at_process_exit();
}

}  // namespace vo::platform::posix

namespace vo::platform {

bool close_handle(handle h)
{
    if (h == posix::current_thread_pseudo_handle)
        return true;
    const auto object = posix::handle_table::instance().remove(h);
    if (object == nullptr) {
        set_last_error(os_error::invalid_handle);
        return false;
    }
    object->close();
    return true;
}

}  // namespace vo::platform
