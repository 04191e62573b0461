// The parent's side of the receiving processes of receiver_roles.cpp.
#pragma once

#include "child_process.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace bench {

struct receiver_report {
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;
    std::int64_t first = 0;  // arrival of the first message, now_ns() of the receiver
    std::int64_t last = 0;
    double cpu_ns = 0;
    double peak_resident = 0;  // bytes above the window's start
    double peak_committed = 0;
    double held_resident = 0;
    double held_committed = 0;
};

// A receiving process, started and ready: `raw` reads the system's own pipe.
class receiver_process {
public:
    receiver_process(bool raw, std::string name);
    ~receiver_process();  // tells the receiver to end, and waits for it
    receiver_process(const receiver_process&) = delete;
    receiver_process& operator=(const receiver_process&) = delete;

    bool ready() const { return m_ready; }
    const std::string& name() const { return m_name; }
    // The report of the connection that ended next.
    std::optional<receiver_report> next_report();

private:
    bool m_raw;
    std::string m_name;
    std::unique_ptr<child_process> m_child;
    bool m_ready = false;
};

}  // namespace bench
