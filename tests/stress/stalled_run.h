// The stalled-peer run: servers of this process, each with a client that
// stops in the middle of what it writes and stays connected, are closed one
// after another; every close must return in the time that closing with a
// client connected takes, and each name must serve a message afterwards.
#pragma once

#include <cstdint>

namespace vo::stress {

struct stalled_options {
    std::uint32_t servers = 5;  // each with a stalled client, the kinds of stall taken in turn
    std::uint32_t rounds = 2;
    std::uint32_t close_limit_s = 10;  // what one close may take
    std::uint32_t timeout_s = 300;     // for the whole run
};

// Prints the figures; 0 when every close and every later message went as
// they should, 1 otherwise.
int run_stalled(const stalled_options& options);

}  // namespace vo::stress
