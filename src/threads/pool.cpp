#include "threads/pool.h"

#include "platform/hold_points.h"
#include "threads/thread_end_wait.h"

#include <memory>
#include <new>

namespace vo::threads {
namespace {

using detail::lock_scope;
namespace platform = vo::platform;

constexpr std::uint32_t workers_at_start = 4;
constexpr std::uint32_t workers_on_refill = 5;
constexpr std::uint32_t poll_ms = 100;
constexpr std::uint32_t finish_poll_ms = 1;

bool created(platform::handle thread) { return platform::is_valid(thread); }

// A task taken from the queue is run and then destroyed. Whatever either
// throws is dropped: the thread goes on, and the task is destroyed all the
// same, so that what it owns is released.
void run(detail::task_object* task)
{
    try {
        task->run();
    } catch (...) {
    }
}

void destroy(detail::task_object* task)
{
    try {
        task->discard();
    } catch (...) {
    }
}

void run_and_destroy(detail::task_object* task)
{
    run(task);
    destroy(task);
}

// The record lock of the thread `thread_id` in `records`, which `guard`
// guards; null when the thread has no record there.
template <class Records>
detail::superlock* record_lock_in(Records& records, detail::superlock& guard, std::uint32_t thread_id)
{
    lock_scope guarded(guard);
    for (auto* record : records)
        if (record->thread_id == thread_id)
            return &record->record_lock;
    return nullptr;
}

}  // namespace

pool::pool() : initial_workers(workers_at_start) { _m_add_workers(0); }

pool::~pool()
{
    shutdown();
    for (detail::task_object* never_run : tasks)
        destroy(never_run);
}

bool pool::push_made(detail::task_object* task)
{
    if (!running.load() || !accepting.load())
        return false;
    lock_scope queue_lock(tasks_lock);
    if (!_m_make_room())
        return false;
    queue(task);
    return true;
}

bool pool::_m_make_room() noexcept
{
    try {
        if (tasks.size() == tasks.capacity())
            tasks.reserve(2 * tasks.capacity() + 1);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

detail::task_object* pool::_m_pop_front()
{
    if (tasks.empty())
        return nullptr;
    detail::task_object* front = tasks.front();
    tasks.erase(tasks.begin());
    return front;
}

void pool::queue(detail::task_object* task)
{
    lock_scope queue_lock(tasks_lock);
    tasks.push_back(task);
    // Each worker on its way to the queue takes one task from the front; a
    // task behind as many as there are such workers needs a thread of its own.
    if (tasks.size() <= workers_on_the_way)
        return;
    try {
        if (!_m_wake_idle_worker())
            _m_start_temporary_thread();
    } catch (const std::bad_alloc&) {
        // The task stays queued for the next thread that takes one.
    }
}

void pool::_m_add_workers(std::uint32_t count)
{
    running.store(true);
    if (count == 0)
        count = workers_at_start;
    for (std::uint32_t i = 0; i < count; ++i) {
        try {
            auto record = std::make_unique<thread_record>();
            // The new worker looks its record up by id under this lock, so the
            // id and the handle are in place before it can.
            lock_scope workers_scope(workers_lock);
            workers.push_back(record.get());
            thread_record* added = record.release();
            added->state = thread_state::idle;
            added->handle = platform::create_thread(&pool::_m_working_thread, this, &added->thread_id);
            if (!created(added->handle)) {
                lock_scope started_scope(started_lock);
                ++started_workers;
                added->state = thread_state::failed;
            }
        } catch (const std::bad_alloc&) {
            // No record, so no thread: counted like a worker that could not
            // start. Throwing instead would leave the workers already
            // started with a pool that is never made.
            lock_scope started_scope(started_lock);
            ++started_workers;
        }
    }
}

std::uint32_t VO_THREAD_PROC_CALL pool::_m_working_thread(void* owner)
{
    auto* self = static_cast<pool*>(owner);
    detail::superlock* record_lock = self->_m_worker_lock(platform::current_thread_id());
    if (record_lock == nullptr)
        return 0;
    lock_scope working(*record_lock);
    {
        lock_scope started_scope(self->started_lock);
        ++self->started_workers;
    }
    // The record is idle already: a push may choose this worker before this
    // suspension or after it, and its resume loop copes with both.
    platform::suspend_thread(platform::current_thread());
    // Whoever resumed it counted it on its way.
    bool on_the_way = true;
    while (self->running.load()) {
        detail::task_object* task = self->_m_next_task(on_the_way);
        if (task == nullptr)
            break;
        run(task);
        // Counted on its way back before the task is destroyed: what the
        // task's end lets its owner push next (a delivery's end frees the
        // room for the next one) is then left for this worker.
        self->_m_count_worker_on_the_way();
        on_the_way = true;
        destroy(task);
        platform::hold_points::pass(platform::hold_points::point::worker_returning);
    }
    return 0;
}

void pool::_m_count_worker_on_the_way()
{
    lock_scope queue_lock(tasks_lock);
    ++workers_on_the_way;
}

// A worker that finds the queue empty marks itself idle under the queue's
// lock, so that a push sees it either on its way, and leaves it the task, or
// idle, and wakes it; never in between. A worker woken from its park is on
// its way again: the push that resumed it counted it (a shutdown's resume
// counts nothing, and the worker then takes nothing).
detail::task_object* pool::_m_next_task(bool& on_the_way)
{
    if (!running.load())
        return nullptr;
    for (;;) {
        platform::handle own = 0;
        {
            lock_scope queue_lock(tasks_lock);
            if (on_the_way) {
                --workers_on_the_way;
                on_the_way = false;
            }
            if (detail::task_object* front = _m_pop_front())
                return front;
            own = _m_mark_idle();
        }
        _m_park(own);
        on_the_way = own != 0;
        if (!running.load())
            return nullptr;
    }
}

platform::handle pool::_m_mark_idle()
{
    lock_scope workers_scope(workers_lock);
    const std::uint32_t id = platform::current_thread_id();
    for (thread_record* record : workers) {
        if (record->thread_id == id) {
            record->state = thread_state::idle;
            return record->handle;
        }
    }
    return 0;
}

void pool::_m_park(platform::handle own)
{
    if (own != 0) {
        platform::hold_points::pass(platform::hold_points::point::worker_parking);
        platform::suspend_thread(own);
        platform::hold_points::pass(platform::hold_points::point::worker_woken);
    }
}

bool pool::_m_wake_idle_worker()
{
    thread_record* chosen = nullptr;
    platform::handle chosen_handle = 0;
    {
        lock_scope workers_scope(workers_lock);
        // Workers added for an empty list are not visited by this scan: the
        // end of an empty list stays its end.
        auto next = workers.begin();
        if (workers.empty() && running.load())
            _m_add_workers(workers_on_refill);
        while (next != workers.end()) {
            thread_record* record = *next;
            if (record->state == thread_state::failed) {
                if (created(record->handle)) {
                    platform::terminate_thread(record->handle, 0);
                    platform::close_handle(record->handle);
                }
                next = workers.erase(next);
                delete record;
            } else if (record->state == thread_state::busy) {
                ++next;
            } else {
                chosen = record;
                chosen_handle = record->handle;
                record->state = thread_state::busy;
                break;
            }
        }
    }
    if (chosen == nullptr)
        return false;

    // A worker that has marked itself idle may not have suspended itself yet:
    // a resume that finds it running changes nothing, so try again later.
    for (;;) {
        const std::uint32_t before = platform::resume_thread(chosen_handle);
        if (before == 1) {
            ++workers_on_the_way;  // under tasks_lock, which the push holds
            return true;
        }
        if (before == platform::suspend_count_failed) {
            lock_scope workers_scope(workers_lock);
            chosen->state = thread_state::failed;
            return false;
        }
        if (before == 0) {
            platform::hold_points::pass(platform::hold_points::point::wake_found_running);
            platform::sleep_ms(poll_ms);
        }
    }
}

detail::superlock* pool::_m_worker_lock(std::uint32_t thread_id)
{
    return record_lock_in(workers, workers_lock, thread_id);
}

bool pool::_m_all_workers_parked()
{
    lock_scope workers_scope(workers_lock);
    for (thread_record* record : workers) {
        if (record->state == thread_state::busy)
            return false;
        // A worker that is not suspended shows it by a count of 0. One whose
        // thread does not exist fails the suspend and passes.
        const std::uint32_t before = platform::suspend_thread(record->handle);
        platform::resume_thread(record->handle);
        if (before == 0)
            return false;
    }
    return true;
}

void pool::shutdown() noexcept
{
    accepting.store(false);
    for (;;) {
        {
            lock_scope started_scope(started_lock);
            if (started_workers >= initial_workers)
                break;
        }
        platform::sleep_ms(poll_ms);
    }
    while (!_m_all_workers_parked())
        platform::sleep_ms(poll_ms);
    running.store(false);

    // The list is taken out under its lock, and the workers are ended
    // without it: a worker holds its record lock while it takes the workers'
    // lock, so holding the workers' lock while taking record locks would
    // invert that order. Every worker has been seen parked and none is
    // looking its record up any more.
    std::list<thread_record*> ending;
    {
        lock_scope workers_scope(workers_lock);
        ending.swap(workers);
    }
    for (thread_record* record : ending) {
        std::uint32_t before = platform::resume_thread(record->handle);
        while (before > 1 && before != platform::suspend_count_failed) {
            platform::sleep_ms(poll_ms);
            before = platform::resume_thread(record->handle);
        }
        // The worker leaves its loop, lets go of its record and ends.
        record->record_lock.lock();
        record->record_lock.unlock();
        if (created(record->handle)) {
            wait_for_thread_end(record->handle);
            platform::close_handle(record->handle);
        }
        delete record;
    }
    _m_wait_for_temporaries();
}

void pool::_m_start_temporary_thread()
{
    auto record = std::make_unique<thread_record>();
    record->state = thread_state::busy;
    // The new thread looks its record up by id under this lock, so the id and
    // the handle are in place before it can.
    lock_scope temporaries_scope(temporaries_lock);
    _m_reap_finished_temporaries();
    temporaries.push_back(record.get());
    thread_record* added = record.release();
    added->handle = platform::create_thread(&pool::_m_temporary_working_thread, this, &added->thread_id);
    if (!created(added->handle))
        added->state = thread_state::failed;  // stays listed until shutdown; the task stays queued
}

// A finished thread has only its return left to run, so waiting for it
// here is short. Once shutdown waits for the temporary threads it holds their
// records without the lock, so nothing is reaped under it.
void pool::_m_reap_finished_temporaries()
{
    if (temporaries_held_by_shutdown)
        return;
    for (auto listed = temporaries.begin(); listed != temporaries.end();) {
        thread_record* record = *listed;
        if (record->state != thread_state::finished) {
            ++listed;
            continue;
        }
        wait_for_thread_end(record->handle);
        platform::close_handle(record->handle);
        listed = temporaries.erase(listed);
        delete record;
    }
}

std::uint32_t VO_THREAD_PROC_CALL pool::_m_temporary_working_thread(void* owner)
{
    auto* self = static_cast<pool*>(owner);
    const std::uint32_t id = platform::current_thread_id();
    detail::superlock* record_lock = self->_m_temporary_lock(id);
    if (record_lock == nullptr)
        return 0;
    {
        lock_scope working(*record_lock);
        if (self->running.load()) {
            if (detail::task_object* task = self->_m_try_next_task())
                run_and_destroy(task);
        }
    }
    // Written while the pool still waits for this thread, so that the line
    // is out before the pool's owner can unload the library; dropped when
    // the host's standard output cannot take it at once, so that a stream
    // nobody reads holds neither this thread nor the pool's shutdown.
    platform::write_standard_output_at_once("pool _m_temporary_working_thread exit normally\n");
    self->_m_mark_temporary_finished(id);
    // From here on the thread no longer touches the pool.
    return 0;
}

detail::task_object* pool::_m_try_next_task()
{
    lock_scope queue_lock(tasks_lock);
    return _m_pop_front();
}

detail::superlock* pool::_m_temporary_lock(std::uint32_t thread_id)
{
    return record_lock_in(temporaries, temporaries_lock, thread_id);
}

// Each finishing thread ends the wait of those that finished before it, so
// that no more than one ended thread keeps its stack while the pool idles.
void pool::_m_mark_temporary_finished(std::uint32_t thread_id)
{
    lock_scope temporaries_scope(temporaries_lock);
    _m_reap_finished_temporaries();
    for (thread_record* record : temporaries) {
        if (record->thread_id == thread_id && record->state != thread_state::failed) {
            record->state = thread_state::finished;
            return;
        }
    }
}

bool pool::_m_all_temporaries_finished()
{
    lock_scope temporaries_scope(temporaries_lock);
    for (const thread_record* record : temporaries)
        if (record->state == thread_state::busy)
            return false;
    return true;
}

// No temporary working thread is started once shutdown has begun, so the
// list only shrinks to the threads that still run. Each is waited for until
// it has ended, not only until it has let go of its record; records of
// threads that were never created are destroyed with the others. Nothing
// here allocates: the records change lists by splicing, so that a process
// out of memory (as one flooded with threads can be) still shuts down.
void pool::_m_wait_for_temporaries()
{
    std::list<thread_record*> ending;
    if (can_wait_for_thread_end()) {
        {
            lock_scope temporaries_scope(temporaries_lock);
            temporaries_held_by_shutdown = true;
            ending.splice(ending.end(), temporaries);
        }
        // Without the lock: a running thread takes it to mark itself
        // finished, and finds its record gone, which changes nothing for it.
        for (const thread_record* record : ending)
            if (created(record->handle))
                platform::wait_for_thread(record->handle);
    } else {
        while (!_m_all_temporaries_finished())
            platform::sleep_ms(finish_poll_ms);
    }
    lock_scope temporaries_scope(temporaries_lock);
    ending.splice(ending.end(), temporaries);
    for (thread_record* record : ending) {
        if (created(record->handle))
            platform::close_handle(record->handle);
        delete record;
    }
}

}  // namespace vo::threads
