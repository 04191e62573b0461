/*
 * Calls the tick on a thread of its own until stop sets the flag under the lock, wakes the thread
 * and joins it.
 */
#include "watcher.h"

#include <utility>

namespace vo::tool {

watcher::watcher(std::chrono::milliseconds period, tick_function tick)
    : m_start(std::chrono::steady_clock::now()), m_period(period), m_tick(std::move(tick)), m_thread([this] { run(); })
{
}

watcher::~watcher() { stop(); }

watcher::seconds watcher::stop()
{
    {
        const std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_stop_requested.notify_all();
    // False on a second stop, as when the destructor follows an explicit one.
    if (m_thread.joinable())
        m_thread.join();
    return std::chrono::steady_clock::now() - m_start;
}

void watcher::run()
{
    std::unique_lock lock(m_lock);
    // Deadlines count from m_start, not from the last tick, so slow ticks cause no drift.
    for (auto next = m_start + m_period;; next += m_period) {
        if (m_stop_requested.wait_until(lock, next, [this] { return m_stopping; }))
            return;
        // Unlocked, so that a stop need not wait for a tick that prints.
        lock.unlock();
        m_tick(std::chrono::steady_clock::now() - m_start);
        lock.lock();
    }
}

}  // namespace vo::tool
