/*
 * Implements a lock by forwarding to a heap-allocated critical section, created with the object
 * and released with it; each lock call needs its own unlock.
 */
#include "threads/critical_lock.h"

namespace vo::threads {

critical_lock::critical_lock() : m_pSection(new vo::platform::critical_section)
{
    vo::platform::initialize_critical_section(*m_pSection);
}

critical_lock::~critical_lock()
{
    if (m_pSection != nullptr) {
        // Must come before the delete, which frees the memory the section occupies.
        vo::platform::delete_critical_section(*m_pSection);
        delete m_pSection;
    }
}

void critical_lock::lock()
{
    if (m_pSection != nullptr)
        vo::platform::enter_critical_section(*m_pSection);
}

void critical_lock::unlock()
{
    if (m_pSection != nullptr)
        vo::platform::leave_critical_section(*m_pSection);
}

}  // namespace vo::threads
