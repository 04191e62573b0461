// Critical sections as recursive mutexes: an owner may enter again and must
// leave as often as it entered.
#include "platform/hold_points.h"
#include "platform/platform.h"

#include <pthread.h>

namespace vo::platform {
namespace {

pthread_mutex_t* native(critical_section& section) { return reinterpret_cast<pthread_mutex_t*>(section.storage); }

static_assert(sizeof(critical_section::storage) >= sizeof(pthread_mutex_t));
static_assert(alignof(critical_section) >= alignof(pthread_mutex_t));

}  // namespace

void initialize_critical_section(critical_section& section)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(native(section), &attributes);
    pthread_mutexattr_destroy(&attributes);
}

bool try_enter_critical_section(critical_section& section) { return pthread_mutex_trylock(native(section)) == 0; }

// A section that another thread owns is waited for past a point of its own,
// so that a test can tell a thread that waits from one not yet arrived.
void enter_critical_section(critical_section& section)
{
    if (try_enter_critical_section(section))
        return;
    hold_points::pass(hold_points::point::section_contended);
    pthread_mutex_lock(native(section));
}

void leave_critical_section(critical_section& section) { pthread_mutex_unlock(native(section)); }

void delete_critical_section(critical_section& section) { pthread_mutex_destroy(native(section)); }

}  // namespace vo::platform
