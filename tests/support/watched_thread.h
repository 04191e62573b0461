// A thread that the test waits for with a deadline when it goes out of scope:
// a thread still blocked then fails the test and is let go instead of hanging
// it. What the thread uses must be shared with it, not borrowed.
#pragma once

#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace vo::test {

class watched_thread {
public:
    explicit watched_thread(std::function<void()> steps)
        : m_done(std::make_shared<std::atomic<bool>>(false)), m_thread([steps = std::move(steps), done = m_done] {
              steps();
              done->store(true);
          })
    {
    }

    ~watched_thread()
    {
        if (eventually_set(*m_done)) {
            m_thread.join();
        } else {
            ADD_FAILURE() << "a thread is still blocked";
            m_thread.detach();
        }
    }

    watched_thread(const watched_thread&) = delete;
    watched_thread& operator=(const watched_thread&) = delete;

private:
    std::shared_ptr<std::atomic<bool>> m_done;
    std::thread m_thread;
};

}  // namespace vo::test
