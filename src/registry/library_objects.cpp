// The library's static objects, in one place so that their order is fixed:
// the locks are made first and go last, because the registry's teardown
// still sends through the one-shot send lock and still runs callbacks.
#include "registry/pipe_manager.h"
#include "transport/callback_scope.h"
#include "transport/send_lock.h"

vo::threads::static_critical_section g_csCallbacks;
vo::threads::static_critical_section g_csSendMsg;
CPipeManager g_PipeManager;
