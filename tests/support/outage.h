// Runs a step while every region allocation of the library fails, on a thread
// made before the outage begins (making a thread allocates), and says whether
// the step ended within the deadline. Memory comes back before the thread is
// joined, so a step that waited for it still ends.
#pragma once

#include "platform/fault_injection.h"
#include "support/eventually.h"

#include <atomic>
#include <thread>

namespace vo::test {

template <typename Step>
bool ends_while_memory_is_out(Step step)
{
    namespace injection = vo::platform::fault_injection;
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::thread stepping([&] {
        while (!go.load())
            std::this_thread::yield();
        step();
        done.store(true);
    });
    injection::fail(injection::operation::region_allocation, injection::forever);
    go.store(true);
    const bool ended = eventually_set(done);
    injection::clear();
    stepping.join();
    return ended;
}

}  // namespace vo::test
