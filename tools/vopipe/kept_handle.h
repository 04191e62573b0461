// Opening a kept client handle the way a one-shot send opens its pipe.
#pragma once

#include <chrono>
#include <cstdint>

namespace vo::tool {

// The opens that open_kept_handle tries at most, and the pause between them.
inline constexpr int kept_handle_attempts = 60;
inline constexpr auto kept_handle_pause = std::chrono::milliseconds(100);

struct open_result {
    std::uint32_t status;
    int attempts;
};

// OpenPipe makes one attempt. A server that is still starting is not found
// (2), and one that has just ended a connection is busy (231) until it
// accepts the next; on those this tries again, a tenth of a second apart,
// for about as long as a one-shot send waits. Any other status ends the
// attempts.
open_result open_kept_handle(const char* pipe_name);

}  // namespace vo::tool
