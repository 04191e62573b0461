// The library's static objects, in one place so that their order is fixed:
// the locks are made first and go last, because the registry's teardown
// still sends through the one-shot send lock and still runs callbacks. A
// forked child forgets what they hold of the parent.
#include "registry/pipe_manager.h"
#include "transport/callback_scope.h"
#include "transport/send_lock.h"

vo::threads::static_critical_section g_csCallbacks;
vo::threads::static_critical_section g_csSendMsg;
CPipeManager g_PipeManager;

namespace {

// A forked child starts with none of the parent's servers, handles and
// running callbacks, and with locks that no thread of the parent can hold
// there.
void forget_after_fork()
{
    vo::platform::initialize_critical_section(*g_csCallbacks.get());
    vo::platform::initialize_critical_section(*g_csSendMsg.get());
    vo::forget_inherited_callback_scopes();
    g_PipeManager.forget_inherited();
}

struct fork_watch {
    fork_watch() { vo::platform::on_forked_child(&forget_after_fork); }
};

const fork_watch watching_forks;

}  // namespace
