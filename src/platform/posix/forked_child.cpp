// What a forked child keeps of the parent: nothing of the emulation's
// objects, and nothing of its caller's that it chose to forget.
#include "platform/platform.h"
#include "platform/posix/handle_table.h"
#include "platform/posix/pipe_service.h"

#include <pthread.h>

#include <atomic>

namespace vo::platform {
namespace {

std::atomic<void (*)()> caller_forget{nullptr};

void in_forked_child()
{
    posix::pipe_service::instance().forget_inherited();
    posix::handle_table::instance().forget_inherited();
    if (auto forget = caller_forget.load())
        forget();
}

}  // namespace

void on_forked_child(void (*forget)())
{
    caller_forget.store(forget);
    // Registered once per load; unloading the library unregisters it.
    static const bool registered = pthread_atfork(nullptr, nullptr, &in_forked_child) == 0;
    static_cast<void>(registered);
}

}  // namespace vo::platform
