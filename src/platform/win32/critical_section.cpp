#include "platform/platform.h"

#include <windows.h>

namespace vo::platform {
namespace {

CRITICAL_SECTION* native(critical_section& section) { return reinterpret_cast<CRITICAL_SECTION*>(section.storage); }

static_assert(sizeof(critical_section::storage) == sizeof(CRITICAL_SECTION));
static_assert(alignof(critical_section) >= alignof(CRITICAL_SECTION));

}  // namespace

void initialize_critical_section(critical_section& section) { InitializeCriticalSection(native(section)); }

void enter_critical_section(critical_section& section) { EnterCriticalSection(native(section)); }

bool try_enter_critical_section(critical_section& section) { return TryEnterCriticalSection(native(section)) != FALSE; }

void leave_critical_section(critical_section& section) { LeaveCriticalSection(native(section)); }

void delete_critical_section(critical_section& section) { DeleteCriticalSection(native(section)); }

}  // namespace vo::platform
