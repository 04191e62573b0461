// Threads with Win32's suspend counts.
//
// A thread's own suspension really blocks it until another thread resumes it.
// Suspending another thread only raises its count: POSIX cannot stop a thread
// from outside, and the library suspends other threads only to read their
// count and resumes them at once.
#include "common/os_error.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/posix/handle_table.h"
#include "platform/posix/resumed_calls.h"
#include "platform/posix/static_tls.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <condition_variable>

namespace vo::platform {
namespace {

class thread_object final : public posix::kernel_object {
public:
    explicit thread_object(std::uint32_t id) : m_id(id) {}

    // A thread that nobody joined is let go, so that the system frees it
    // once it ends; this may run on the thread itself, as its last step.
    ~thread_object() override
    {
        if (m_native_set && !m_joined)
            pthread_detach(m_native);
    }

    void set_native(pthread_t native)
    {
        m_native = native;
        m_native_set = true;
    }

    // Joins the thread once; later calls, and concurrent ones, return once
    // it has been joined.
    bool join()
    {
        std::lock_guard lock(m_join_mutex);
        if (!m_joined)
            m_joined = pthread_join(m_native, nullptr) == 0;
        return m_joined;
    }

    std::uint32_t id() const { return m_id; }

    // Called by the thread itself: blocks until the count is back at 0.
    std::uint32_t suspend_self()
    {
        std::unique_lock lock(m_mutex);
        const std::uint32_t before = m_count++;
        m_resumed.wait(lock, [this] { return m_count == 0; });
        return before;
    }

    std::uint32_t suspend_other()
    {
        std::lock_guard lock(m_mutex);
        if (m_ended) {
            set_last_error(os_error::access_denied);
            return suspend_count_failed;
        }
        return m_count++;
    }

    std::uint32_t resume()
    {
        std::lock_guard lock(m_mutex);
        const std::uint32_t before = m_count;
        if (m_count > 0 && --m_count == 0)
            m_resumed.notify_all();
        return before;
    }

    void mark_ended()
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
    }

private:
    const std::uint32_t m_id;
    std::mutex m_mutex;
    std::condition_variable m_resumed;
    std::uint32_t m_count = 0;
    bool m_ended = false;
    std::mutex m_join_mutex;
    pthread_t m_native{};
    bool m_native_set = false;
    bool m_joined = false;
};

std::uint32_t next_thread_id()
{
    // Like Win32's ids: multiples of 4, never 0.
    static std::atomic<std::uint32_t> next{0x1000};
    return next.fetch_add(4);
}

// Trivial thread-locals only: one with a destructor would keep the shared
// library loaded for as long as its thread lives, and a library unloaded by
// its host must go.
//
// The object of a thread that this layer started, for as long as it runs
// (run_thread owns it); null on every other thread.
VO_STATIC_TLS thread_local thread_object* this_thread_object = nullptr;
// The id of a thread that this layer did not start, given on first use.
VO_STATIC_TLS thread_local std::uint32_t other_thread_id = 0;

struct thread_start {
    thread_proc proc;
    void* argument;
    std::shared_ptr<thread_object> object;
};

void* run_thread(void* start_argument)
{
    std::unique_ptr<thread_start> start(static_cast<thread_start*>(start_argument));
    this_thread_object = start->object.get();
    start->proc(start->argument);
    this_thread_object->mark_ended();
    this_thread_object = nullptr;
    return nullptr;
}

}  // namespace

handle create_thread(thread_proc proc, void* argument, std::uint32_t* id)
{
    if (fault_injection::triggered(fault_injection::operation::thread_creation)) {
        set_last_error(os_error::not_enough_memory);
        return null_handle;
    }
    try {
        auto object = std::make_shared<thread_object>(next_thread_id());
        if (id != nullptr)
            *id = object->id();
        const handle h = posix::handle_table::instance().insert(object);
        if (h == null_handle)
            return null_handle;
        auto start = std::make_unique<thread_start>(thread_start{proc, argument, std::move(object)});

        // Joinable, so that wait_for_thread can see the thread's very end; a
        // thread that nobody waits for is detached when its object goes.
        thread_object& created = *start->object;
        pthread_t thread;
        if (pthread_create(&thread, nullptr, run_thread, start.get()) != 0) {
            posix::handle_table::instance().remove(h);
            set_last_error(os_error::not_enough_memory);
            return null_handle;
        }
        created.set_native(thread);
        start.release();  // the thread owns it now
        return h;
    } catch (const std::bad_alloc&) {
        set_last_error(os_error::not_enough_memory);
        return null_handle;
    }
}

std::uint32_t suspend_thread(handle thread)
{
    if (thread == posix::current_thread_pseudo_handle) {
        if (this_thread_object != nullptr)
            return this_thread_object->suspend_self();
        // A thread without a handle of its own: nobody can ever resume it.
        thread_object unreachable(current_thread_id());
        return unreachable.suspend_self();
    }
    const auto object = posix::find_object<thread_object>(thread);
    if (object == nullptr)
        return suspend_count_failed;
    return object.get() == this_thread_object ? object->suspend_self() : object->suspend_other();
}

std::uint32_t resume_thread(handle thread)
{
    if (thread == posix::current_thread_pseudo_handle)
        return this_thread_object != nullptr ? this_thread_object->resume() : 0;  // it runs: its count is 0
    const auto object = posix::find_object<thread_object>(thread);
    return object != nullptr ? object->resume() : suspend_count_failed;
}

bool wait_for_thread(handle thread)
{
    const auto object = posix::find_object<thread_object>(thread);
    if (object == nullptr)
        return false;
    if (object.get() == this_thread_object) {
        set_last_error(os_error::invalid_parameter);  // Win32 would wait for ever
        return false;
    }
    return object->join();
}

bool terminate_thread(handle thread, std::uint32_t)
{
    if (thread == posix::current_thread_pseudo_handle || posix::find_object<thread_object>(thread) != nullptr)
        set_last_error(os_error::not_supported);
    return false;
}

handle current_thread() { return posix::current_thread_pseudo_handle; }

std::uint32_t current_thread_id()
{
    if (this_thread_object != nullptr)
        return this_thread_object->id();
    if (other_thread_id == 0)
        other_thread_id = next_thread_id();
    return other_thread_id;
}

void sleep_ms(std::uint32_t milliseconds)
{
    // nanosleep leaves what is left of the pause where the resumed call takes it.
    timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    posix::resume_interrupted([&] { return nanosleep(&left, &left); });
}

}  // namespace vo::platform
