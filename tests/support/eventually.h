// Waiting for what other threads do, with deadlines, so that a failure shows
// as a missed deadline and never as a hung test.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace vo::test {

inline constexpr std::chrono::milliseconds default_deadline{10'000};

// Polls `condition` until it holds or `timeout` has passed.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = default_deadline)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline bool eventually_set(const std::atomic<bool>& flag, std::chrono::milliseconds timeout = default_deadline)
{
    return eventually([&] { return flag.load(); }, timeout);
}

// A flag that must not be raised: watched for a while, since a thread that is
// wrongly let go needs a moment to show it.
inline bool stays_unset(const std::atomic<bool>& flag)
{
    return !eventually_set(flag, std::chrono::milliseconds(300));
}

}  // namespace vo::test
