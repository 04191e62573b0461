// What one sender of the stress run sends: its messages in order, grouped
// into one-shot sends and batches through a kept handle, each to a server
// drawn at random. The plan follows from the seed and the sender's number.
#pragma once

#include <cstdint>
#include <vector>

namespace vo::stress {

// The sizes that sit on the edges of the wire format: the shortest message,
// both sides of the header and of the largest raw message, two whole chunks
// and one byte more, three whole chunks. Sender i's first message takes
// edge_sizes[i % edge_sizes.size()].
inline constexpr std::uint32_t chunk_payload = 0x1FFFEC;
inline constexpr std::uint32_t largest_raw = 0x200000;
inline constexpr std::uint32_t edge_sizes[] = {
    1, 23, 24, largest_raw, largest_raw + 1, 2 * chunk_payload, 2 * chunk_payload + 1, 3 * chunk_payload};

struct planned_send {
    std::uint32_t sequence = 0;
    std::uint32_t size = 0;
};

struct planned_batch {
    bool kept_handle = false;  // else one message, one-shot
    std::uint32_t server = 0;
    std::vector<planned_send> sends;
};

struct plan_request {
    std::uint64_t seed = 0;
    std::uint32_t sender = 0;
    std::uint32_t messages = 0;
    std::uint32_t servers = 1;
};

std::vector<planned_batch> plan_sends(const plan_request& request);

}  // namespace vo::stress
