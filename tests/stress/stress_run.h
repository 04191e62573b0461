// One stress run: servers in this process, sender processes that send to
// them, and the accounting of everything sent against everything delivered.
#pragma once

#include <cstdint>
#include <string>

namespace vo::stress {

struct run_options {
    std::uint32_t senders = 8;
    std::uint32_t servers = 8;
    std::uint32_t messages = 240;  // in all, shared out among the senders
    std::uint64_t seed = 1;
    std::uint32_t timeout_s = 900;      // for the senders to finish
    double max_failed_percent = 2.0;    // of the attempted sends
    std::string report_dir;             // empty: the system's temporary directory
};

// Prints the figures; 0 when nothing was lost, duplicated, corrupted or
// unexpected and the run was healthy, 1 otherwise.
int run_stress(const run_options& options);

}  // namespace vo::stress
