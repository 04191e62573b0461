// A server for tests, written on the platform layer alone: it records every
// pipe message and every end of a connection exactly as they come, and
// answers nothing (or, for traffic too large to keep, only each message's
// first bytes and its length). It serves one instance of its name, one client after
// another, until it is destroyed.
#pragma once

#include "platform/platform.h"

#include "support/recording.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vo::test {

class raw_peer {
public:
    struct event {
        enum class kind { message, connection_end } what;
        std::string bytes;       // a message's bytes, or the first of them that are kept
        std::uint32_t length = 0;  // a message's length
        std::uint32_t error = 0;  // the error of the read that ended a connection
        int connection = 0;      // which connection, counted from 1
        std::uint64_t sequence = 0;  // order of recording across all peers of the process
    };

    // Listens under `name` at once, beside any other instance of the name;
    // `valid` tells whether it could.
    explicit raw_peer(const std::string& name);
    // Keeps at most `kept_bytes` of each message.
    raw_peer(const std::string& name, std::size_t kept_bytes);
    ~raw_peer();
    raw_peer(const raw_peer&) = delete;
    raw_peer& operator=(const raw_peer&) = delete;

    bool valid() const { return platform::is_valid(m_instance); }

    // Waits until `count` events have been recorded, at most `timeout_ms`;
    // gives all recorded so far.
    std::vector<event> wait_for_events(std::size_t count, int timeout_ms = 20000);

    // Everything recorded so far.
    std::vector<event> events();

private:
    void serve();

    platform::handle m_instance;
    std::size_t m_kept_bytes;
    recording<event> m_events;
    std::atomic<bool> m_stopping{false};
    // Made before the serving thread starts, so that the thread allocates
    // nothing until it records an event: a test can count what the code
    // under test allocates while a peer serves.
    std::vector<char> m_buffer;
    std::thread m_thread;
};

// The messages of `events` (connection ends left out), in order.
std::vector<std::string> messages_of(const std::vector<raw_peer::event>& events);

}  // namespace vo::test
