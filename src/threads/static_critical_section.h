// A critical section that lives exactly as long as the object that holds it,
// for the library's process-wide locks.
#pragma once

#include "platform/platform.h"
#include "registry/process_exit.h"

namespace vo::threads {

class static_critical_section {
public:
    static_critical_section() { vo::platform::initialize_critical_section(m_section); }
    // Kept at exit, where the library's threads run on and may hold it.
    ~static_critical_section()
    {
        if (!vo::process_exiting())
            vo::platform::delete_critical_section(m_section);
    }
    static_critical_section(const static_critical_section&) = delete;
    static_critical_section& operator=(const static_critical_section&) = delete;

    vo::platform::critical_section* get() { return &m_section; }

private:
    vo::platform::critical_section m_section;
};

}  // namespace vo::threads
