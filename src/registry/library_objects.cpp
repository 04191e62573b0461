// The library's static objects, in one place so that their order is fixed:
// the one-shot send lock is made first and goes last, because the registry's
// teardown still sends through it.
#include "registry/pipe_manager.h"
#include "transport/send_lock.h"

vo::threads::static_critical_section g_csSendMsg;
CPipeManager g_PipeManager;
