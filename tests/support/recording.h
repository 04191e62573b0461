// The events that a test recorder has seen, in the order of recording, for
// tests that wait for them from other threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vo::test {

// One order for every recording of the process, whatever its kind of event.
inline std::uint64_t next_recording_sequence()
{
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

// `Event` has a field `sequence`: the event's place in one order of all the
// recordings of the process, so that a test can tell which of two recorders
// saw its event first.
template <class Event>
class recording {
public:
    void add(Event happened)
    {
        {
            std::lock_guard lock(m_mutex);
            happened.sequence = next_recording_sequence();
            m_events.push_back(std::move(happened));
        }
        m_recorded.notify_all();
    }

    // Waits until `count` events have been recorded, at most `timeout_ms`;
    // gives all recorded so far.
    std::vector<Event> wait_for(std::size_t count, int timeout_ms)
    {
        std::unique_lock lock(m_mutex);
        m_recorded.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return m_events.size() >= count; });
        return m_events;
    }

    // Waits until `holds(events)` is true, at most `timeout_ms`; gives all
    // recorded so far.
    template <class Predicate>
    std::vector<Event> wait_until(Predicate holds, int timeout_ms)
    {
        std::unique_lock lock(m_mutex);
        m_recorded.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return holds(m_events); });
        return m_events;
    }

    std::vector<Event> all()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_recorded;
    std::vector<Event> m_events;
};

}  // namespace vo::test
