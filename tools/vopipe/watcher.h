// A thread that looks at the clock while the main thread is blocked in a
// call of the library.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vo::tool {

class watcher {
public:
    using seconds = std::chrono::duration<double>;
    using tick_function = std::function<void(seconds elapsed)>;

    // From now on calls `tick` every `period` with the time since
    // construction, on its own thread, until stopped.
    watcher(std::chrono::milliseconds period, tick_function tick);
    ~watcher();
    watcher(const watcher&) = delete;
    watcher& operator=(const watcher&) = delete;

    // Returns once `tick` has run for the last time; the time since
    // construction.
    seconds stop();

private:
    void run();

    const std::chrono::steady_clock::time_point m_start;
    const std::chrono::milliseconds m_period;
    const tick_function m_tick;
    std::mutex m_lock;
    std::condition_variable m_stop_requested;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace vo::tool
