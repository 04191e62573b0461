// The task pool of a server: four workers that park themselves while idle and
// are woken by the thread that pushes, and temporary working threads, each of
// which runs one task when no worker can be woken. A worker that has run its
// task, or has been woken, is on its way to the queue and takes a task pushed
// meanwhile, so such a push wakes nobody. The pushing thread never waits for a worker that
// is still running a task.
#pragma once

#include "platform/platform.h"
#include "threads/critical_lock.h"
#include "threads/superlock.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <new>
#include <vector>

namespace vo::threads {

namespace detail {

class task_object {
public:
    virtual ~task_object() = default;
    virtual void run() = 0;
    // Ends the task once the pool is done with it. A task that lives in
    // storage its maker made (see pool::push_made) releases that instead.
    virtual void discard() { delete this; }
};

// A copy of a pushed item, run once by calling it.
template <class T>
class task final : public task_object {
public:
    explicit task(const T& item) : payload(item) {}
    void run() override { payload(); }

    T payload;
};

// Holds a lock object for one scope.
class lock_scope {
public:
    explicit lock_scope(superlock& held) : m_held(held) { m_held.lock(); }
    ~lock_scope() { m_held.unlock(); }
    lock_scope(const lock_scope&) = delete;
    lock_scope& operator=(const lock_scope&) = delete;

private:
    superlock& m_held;
};

}  // namespace detail

class pool {
public:
    // Starts the four workers without waiting for them.
    pool();
    // Shuts down; tasks still queued then (only possible when no thread could
    // be made to run them) are destroyed without running.
    ~pool();
    pool(const pool&) = delete;
    pool& operator=(const pool&) = delete;

    // Queues a copy of `item` and wakes an idle worker, or starts a temporary
    // working thread for it. Does nothing once shutdown has begun. False when
    // the item was not queued: shutdown has begun, or its task could not be
    // allocated or queued, and the caller still has all of `item`.
    template <class T>
    bool push(const T& item);

    // Queues `task`, made in storage of its maker's, as push does a copy,
    // and ends it with its `discard` once it has run (or unrun, at the
    // pool's destruction). Allocates nothing but the queue's growth. False
    // when it was not queued: shutdown has begun or the queue could not
    // grow, and the task is still the caller's.
    bool push_made(detail::task_object* task);

    // Stops accepting tasks, waits until the queued and running ones are done
    // and every worker has parked, ends the workers and waits for the
    // temporary working threads. A second call finds nothing to do. It
    // allocates nothing, so it cannot fail for want of memory.
    void shutdown() noexcept;

private:
    // Tests read through it whether the pool's threads are at rest.
    friend class pool_probe;

    enum class thread_state : std::int32_t { idle = 0, busy = 1, failed = 2, finished = 3 };

    struct thread_record {
        vo::platform::handle handle = 0;
        std::uint32_t thread_id = 0;
        thread_state state = thread_state::idle;
        critical_lock record_lock;  // held by the record's thread while it works for the pool
    };

    // Queues `task`, for which the queue has room, and finds it a thread.
    void queue(detail::task_object* task);
    // Under tasks_lock: room in the queue for one more task, false when the
    // queue cannot grow.
    bool _m_make_room() noexcept;
    // Under tasks_lock: the front task, taken out of the queue; null when
    // there is none.
    detail::task_object* _m_pop_front();

    void _m_add_workers(std::uint32_t count);
    static std::uint32_t VO_THREAD_PROC_CALL _m_working_thread(void* owner);
    detail::task_object* _m_next_task(bool& on_the_way);
    void _m_count_worker_on_the_way();
    vo::platform::handle _m_mark_idle();
    void _m_park(vo::platform::handle own);
    bool _m_wake_idle_worker();
    detail::superlock* _m_worker_lock(std::uint32_t thread_id);
    bool _m_all_workers_parked();

    void _m_start_temporary_thread();
    static std::uint32_t VO_THREAD_PROC_CALL _m_temporary_working_thread(void* owner);
    detail::task_object* _m_try_next_task();
    detail::superlock* _m_temporary_lock(std::uint32_t thread_id);
    void _m_mark_temporary_finished(std::uint32_t thread_id);
    void _m_reap_finished_temporaries();
    bool _m_all_temporaries_finished();
    void _m_wait_for_temporaries();

    const std::uint32_t initial_workers;
    std::uint32_t started_workers = 0;
    critical_lock started_lock;
    std::atomic<bool> running{true};
    std::atomic<bool> accepting{true};
    critical_lock workers_lock;  // entered again by its owner when the idle scan adds workers
    std::list<thread_record*> workers;
    std::list<thread_record*> temporaries;
    // Set, under temporaries_lock, once shutdown waits for the temporary
    // threads: from then on it alone destroys their records.
    bool temporaries_held_by_shutdown = false;
    critical_lock tasks_lock;
    critical_lock temporaries_lock;
    std::vector<detail::task_object*> tasks;
    // Workers on their way to the queue (guarded by tasks_lock): woken for a
    // push, or back from a task, and not yet at the queue. Each takes a task
    // pushed meanwhile, so such a push neither wakes a worker nor starts a
    // temporary thread.
    std::uint32_t workers_on_the_way = 0;
};

template <class T>
bool pool::push(const T& item)
{
    if (!running.load() || !accepting.load())
        return false;
    // The queue has room for the task before the task takes the item over,
    // so that a task once made is always queued.
    detail::lock_scope queue_lock(tasks_lock);
    if (!_m_make_room())
        return false;
    detail::task_object* created = nullptr;
    try {
        created = new (std::nothrow) detail::task<T>(item);
    } catch (const std::bad_alloc&) {
        return false;  // the copy of the item could not be made
    }
    if (created == nullptr)
        return false;
    queue(created);
    return true;
}

}  // namespace vo::threads
