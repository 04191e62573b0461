// A scoped hold on a critical section that somebody else owns.
#pragma once

#include "common/trace.h"
#include "platform/platform.h"

#include <cstdint>

class auto_locker {
public:
    // Enters `section`; a null section makes the locker do nothing. A line
    // number other than -1 is traced when the section is left.
    explicit auto_locker(vo::platform::critical_section* section, std::int32_t line = -1)
        : m_pSection(section), m_nLine(line)
    {
        if (m_pSection != nullptr)
            vo::platform::enter_critical_section(*m_pSection);
    }

    ~auto_locker() { un_lock(); }

    auto_locker(const auto_locker&) = delete;
    auto_locker& operator=(const auto_locker&) = delete;

private:
    void un_lock()
    {
        if (m_pSection != nullptr)
            vo::platform::leave_critical_section(*m_pSection);
        if (m_nLine != -1)
            TraceMsg("auto_locker un_lock line = %d\n", static_cast<int>(m_nLine));
    }

    vo::platform::critical_section* m_pSection;
    std::int32_t m_nLine;
};
