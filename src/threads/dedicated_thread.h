// `_thread` owns threads that each run one functor over and over, pausing
// 100 ms after every call, until they are stopped. A server runs its receive
// loop on one of them.
#pragma once

#include "common/trace.h"
#include "platform/platform.h"
#include "threads/auto_locker.h"
#include "threads/thread_claim.h"
#include "threads/thread_end_wait.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <new>

class _thread {
public:
    class task_obj {
    public:
        virtual ~task_obj() = default;
        // Starts the task's thread: its handle, or 0 when none could be made.
        virtual std::intptr_t start() = 0;
        // Asks the thread to stop and waits until the thread has ended.
        virtual void stop() = 0;
        virtual vo::platform::handle thread_handle() = 0;
        // The task's own lock, which its thread holds while it loops.
        virtual vo::platform::critical_section* critical_section() = 0;
    };

    template <class F>
    class task;

    _thread() { vo::platform::initialize_critical_section(m_cs); }
    ~_thread()
    {
        clear_threads();
        vo::platform::delete_critical_section(m_cs);
    }
    _thread(const _thread&) = delete;
    _thread& operator=(const _thread&) = delete;

    // Makes a task that calls a copy of `func` on a thread of its own and
    // starts it. Gives -1 when the task cannot be allocated or listed,
    // otherwise what its start gives: the thread's handle, or 0.
    template <class F>
    std::intptr_t create_thread(F& func);

    // Stops and deletes every task; the `_thread` can take new ones afterwards.
    void clear_threads();

private:
    vo::platform::critical_section m_cs;  // guards m_threads
    std::list<task_obj*> m_threads;
};

template <class F>
class _thread::task final : public _thread::task_obj {
public:
    explicit task(const F& func) : m_func(func) { vo::platform::initialize_critical_section(m_cs); }

    // The same steps as `stop`, then the lock goes.
    ~task() override
    {
        stop_and_wait();
        vo::platform::delete_critical_section(m_cs);
    }

    task(const task&) = delete;
    task& operator=(const task&) = delete;

    std::intptr_t start() override
    {
        m_claim = new (std::nothrow) vo::threads::detail::thread_claim(this);
        if (m_claim != nullptr)
            m_hThread = vo::platform::create_thread(&task::thread_proc, m_claim, nullptr);
        if (m_hThread == 0) {
            delete m_claim;  // no thread will ever have it
            m_claim = nullptr;
            return 0;
        }
        bool started = false;
        for (int check = 0; check < start_checks && !started; ++check) {
            started = m_bStarted.load();
            if (!started)
                vo::platform::sleep_ms(start_check_pause_ms);
        }
        if (!started)
            TraceMsg("_thread start thread fail\n");
        return static_cast<std::intptr_t>(m_hThread);
    }

    void stop() override { stop_and_wait(); }

    vo::platform::handle thread_handle() override { return m_hThread; }

    vo::platform::critical_section* critical_section() override { return &m_cs; }

private:
    static constexpr int start_checks = 60;
    static constexpr std::uint32_t start_check_pause_ms = 1000;
    static constexpr std::uint32_t pause_after_call_ms = 100;

    static std::uint32_t VO_THREAD_PROC_CALL thread_proc(void* argument)
    {
        auto* claim = static_cast<vo::threads::detail::thread_claim*>(argument);
        if (claim == nullptr)
            return 0;
        if (claim->claim_for_thread()) {
            auto* self = static_cast<task*>(claim->task());
            auto_locker lock(self->critical_section());
            // The id first: a start that has seen the thread started traces it.
            self->m_dwThreadId.store(vo::platform::current_thread_id());
            self->m_bStarted.store(true);
            while (!self->m_bStop.load()) {
                self->m_func();
                vo::platform::sleep_ms(pause_after_call_ms);
            }
            // Leaving the lock is the last touch of the task.
        }
        claim->release();
        return 0;
    }

    void stop_and_wait()
    {
        m_bStop.store(true);
        TraceMsg("_thread task object , stop thread, id = %d\n", static_cast<int>(m_dwThreadId.load()));
        if (m_claim != nullptr) {
            // A thread that has claimed the task takes its lock at once;
            // one that has not will never touch it.
            if (!m_claim->abandon()) {
                while (!m_bStarted.load())
                    vo::platform::sleep_ms(1);
            }
            m_claim->release();
            m_claim = nullptr;
        }
        // The thread holds the lock for its whole loop: this returns once
        // the call in progress and its pause are over.
        vo::platform::enter_critical_section(m_cs);
        vo::platform::leave_critical_section(m_cs);
        // After the loop the thread still releases its claim and leaves its
        // procedure: library code that must not outlive the stop.
        if (m_hThread != 0) {
            vo::threads::wait_for_thread_end(m_hThread);
            vo::platform::close_handle(m_hThread);
            m_hThread = 0;
        }
        TraceMsg("_thread task object , stop thread end, id = %d\n", static_cast<int>(m_dwThreadId.load()));
    }

    F m_func;
    vo::platform::handle m_hThread = 0;
    std::atomic<std::uint32_t> m_dwThreadId{0};
    std::atomic<bool> m_bStop{false};
    vo::platform::critical_section m_cs;
    std::atomic<bool> m_bStarted{false};
    vo::threads::detail::thread_claim* m_claim = nullptr;
};

template <class F>
std::intptr_t _thread::create_thread(F& func)
{
    auto* created = new (std::nothrow) task<F>(func);
    if (created == nullptr)
        return -1;
    try {
        auto_locker lock(&m_cs);
        m_threads.push_back(created);
    } catch (const std::bad_alloc&) {
        delete created;  // it has no thread yet
        return -1;
    }
    return created->start();
}

inline void _thread::clear_threads()
{
    auto_locker lock(&m_cs);
    TraceMsg("_thread::clear_threads() begin, size = %d\n", static_cast<int>(m_threads.size()));
    if (m_threads.empty())
        return;
    for (task_obj* listed : m_threads)
        delete listed;
    m_threads.clear();
    TraceMsg("_thread::clear_threads end\n");
}
