#include "transport/callback_scope.h"

#include "platform/platform.h"
#include "threads/auto_locker.h"

namespace vo {
namespace {

// The scopes of every thread, newest first, guarded by g_csCallbacks.
callback_scope* first_scope = nullptr;
// Raised in each forked child; a scope listed before it is not in the list.
std::uint32_t fork_generation = 0;

}  // namespace

callback_scope::callback_scope() : m_thread_id(vo::platform::current_thread_id())
{
    auto_locker lock(g_csCallbacks.get());
    m_fork_generation = fork_generation;
    m_next = first_scope;
    if (m_next != nullptr)
        m_next->m_previous = this;
    first_scope = this;
}

callback_scope::~callback_scope()
{
    auto_locker lock(g_csCallbacks.get());
    if (m_fork_generation != fork_generation)
        return;
    if (m_previous != nullptr)
        m_previous->m_next = m_next;
    else
        first_scope = m_next;
    if (m_next != nullptr)
        m_next->m_previous = m_previous;
}

bool inside_callback()
{
    const std::uint32_t self = vo::platform::current_thread_id();
    auto_locker lock(g_csCallbacks.get());
    for (const callback_scope* scope = first_scope; scope != nullptr; scope = scope->m_next) {
        if (scope->m_thread_id == self)
            return true;
    }
    return false;
}

void forget_inherited_callback_scopes()
{
    auto_locker lock(g_csCallbacks.get());
    first_scope = nullptr;
    ++fork_generation;
}

}  // namespace vo
