#include "platform/hold_points.h"

#include "platform/platform.h"

#include <atomic>

namespace vo::platform::hold_points {
namespace {

// One state for each point, up to the last.
constexpr int point_count = static_cast<int>(point::worker_woken) + 1;

struct point_state {
    std::atomic<bool> held{false};
    std::atomic<std::uint32_t> waiting{0};
    std::atomic<std::uint64_t> passes{0};
};

point_state states[point_count];

point_state& state_of(point p) { return states[static_cast<int>(p)]; }

}  // namespace

void pass(point p)
{
    point_state& state = state_of(p);
    state.passes.fetch_add(1);
    if (!state.held.load())
        return;
    // Polls rather than blocks on anything of the library's, so that the
    // hook adds no lock of its own to the code that it stops.
    state.waiting.fetch_add(1);
    while (state.held.load())
        sleep_ms(1);
    state.waiting.fetch_sub(1);
}

void hold(point p) { state_of(p).held.store(true); }

void release(point p) { state_of(p).held.store(false); }

void release_all()
{
    for (point_state& state : states)
        state.held.store(false);
}

std::uint32_t waiting(point p) { return state_of(p).waiting.load(); }

std::uint64_t passes(point p) { return state_of(p).passes.load(); }

}  // namespace vo::platform::hold_points
