// The process-wide lock of one-shot sends. It is made before the registry and
// goes after it, since the registry's teardown sends through it.
#pragma once

#include "threads/static_critical_section.h"

extern vo::threads::static_critical_section g_csSendMsg;
