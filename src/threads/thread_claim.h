// What a dedicated thread and its task share, so that a thread that only
// runs once its task has been stopped never touches the task.
//
// The thread claims the task when it starts; the task, when stopped, tries to
// abandon it. Whichever comes first decides: an abandoned task is never
// touched by its thread, and a claimed one is waited for. The claim itself is
// a separate block that the last of the two releases.
#pragma once

#include <atomic>

namespace vo::threads::detail {

class thread_claim {
public:
    explicit thread_claim(void* task) : m_task(task) {}
    thread_claim(const thread_claim&) = delete;
    thread_claim& operator=(const thread_claim&) = delete;

    // By the thread: true when it may run its task.
    bool claim_for_thread();

    // By the task's owner: true when the thread had not claimed the task and
    // now never will.
    bool abandon();

    void* task() const { return m_task; }

    // Each side calls it once; the second frees the claim.
    void release();

private:
    enum state : int { open, claimed, abandoned };

    void* const m_task;
    std::atomic<int> m_state{open};
    std::atomic<int> m_references{2};
};

}  // namespace vo::threads::detail
