// A lock object that owns a critical section. The section admits re-entry by
// its owner, which the pool relies on where its idle scan adds workers while
// it holds the workers' lock.
#pragma once

#include "platform/platform.h"
#include "threads/superlock.h"

namespace vo::threads {

class critical_lock : public detail::superlock {
public:
    // Allocates and initialises the section; an allocation failure throws
    // std::bad_alloc and no lock exists.
    critical_lock();
    ~critical_lock() override;  // the lock must not be held

    void lock() override;
    void unlock() override;

private:
    vo::platform::critical_section* m_pSection;
};

}  // namespace vo::threads
