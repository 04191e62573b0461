#include "stress/send_plan.h"

#include "stress/stress_message.h"

#include <algorithm>
#include <iterator>

namespace vo::stress {
namespace {

class random_source {
public:
    explicit random_source(std::uint64_t seed) : m_state(seed) {}

    std::uint64_t next() { return mix64(m_state += 0x9E3779B97F4A7C15ULL); }

    // Uniform enough in [low, high] for the plan's small ranges.
    std::uint32_t between(std::uint32_t low, std::uint32_t high)
    {
        return low + static_cast<std::uint32_t>(next() % (std::uint64_t{high} - low + 1));
    }

private:
    std::uint64_t m_state;
};

// Most messages are small; some are large raw messages, some just over the
// largest raw message (two chunks) and a few take three chunks. Weights in
// thousandths.
std::uint32_t draw_size(random_source& random)
{
    struct band {
        std::uint32_t weight, low, high;
    };
    static constexpr band bands[] = {
        {20, 1, header_size - 1},
        {680, header_size, 1024},
        {200, 1025, 64 * 1024},
        {60, 64 * 1024 + 1, largest_raw},
        {30, largest_raw + 1, largest_raw + 256 * 1024},
        {10, 2 * chunk_payload + 1, 3 * chunk_payload},
    };
    std::uint32_t pick = random.between(0, 999);
    for (const auto& one : bands) {
        if (pick < one.weight)
            return random.between(one.low, one.high);
        pick -= one.weight;
    }
    return header_size;
}

}  // namespace

std::vector<planned_batch> plan_sends(const plan_request& request)
{
    random_source random(mix64(request.seed) ^ mix64(0x5E4D00ULL + request.sender));
    // Senders differ in how much they send one-shot: a quarter, a half or
    // three quarters of their batches.
    const std::uint32_t one_shot_percent = 25 + 25 * (request.sender % 3);
    std::vector<planned_batch> plan;
    std::uint32_t sequence = 0;
    while (sequence < request.messages) {
        planned_batch batch;
        batch.kept_handle = random.between(1, 100) > one_shot_percent;
        batch.server = random.between(0, request.servers - 1);
        const std::uint32_t count =
            batch.kept_handle ? std::min(random.between(2, 12), request.messages - sequence) : 1;
        for (std::uint32_t i = 0; i < count; ++i, ++sequence) {
            const std::uint32_t size = sequence == 0 ? edge_sizes[request.sender % std::size(edge_sizes)]
                                                     : draw_size(random);
            batch.sends.push_back({sequence, size});
        }
        plan.push_back(std::move(batch));
    }
    return plan;
}

}  // namespace vo::stress
