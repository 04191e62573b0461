// The lock interface through which the task pool holds all of its locks.
#pragma once

#include "threads/noncopyable.h"

namespace vo::threads::detail {

class superlock : private vo::noncopyable {
public:
    virtual ~superlock() = default;
    virtual void lock() = 0;
    virtual void unlock() = 0;
};

}  // namespace vo::threads::detail
