#include "platform/hold_points.h"
#include "platform/platform.h"

#include <windows.h>

namespace vo::platform {
namespace {

CRITICAL_SECTION* native(critical_section& section) { return reinterpret_cast<CRITICAL_SECTION*>(section.storage); }

// The cast in native() relies on both checks.
static_assert(sizeof(critical_section::storage) == sizeof(CRITICAL_SECTION));
static_assert(alignof(critical_section) >= alignof(CRITICAL_SECTION));

}  // namespace

void initialize_critical_section(critical_section& section) { InitializeCriticalSection(native(section)); }

bool try_enter_critical_section(critical_section& section) { return TryEnterCriticalSection(native(section)) != FALSE; }

// A section that another thread owns is waited for past a point of its own,
// so that a test can tell a thread that waits from one not yet arrived.
void enter_critical_section(critical_section& section)
{
    if (try_enter_critical_section(section))
        return;
    hold_points::pass(hold_points::point::section_contended);
    EnterCriticalSection(native(section));
}

void leave_critical_section(critical_section& section) { LeaveCriticalSection(native(section)); }

void delete_critical_section(critical_section& section) { DeleteCriticalSection(native(section)); }

}  // namespace vo::platform
