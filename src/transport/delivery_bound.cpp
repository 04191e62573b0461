#include "transport/delivery_bound.h"

#include "platform/platform.h"

namespace vo {
namespace {

// A wait for room ends at the next release; it also ends after this long
// without one, so that a closing server sees deliveries that no thread runs.
constexpr std::uint32_t room_wait_ms = 50;
// How long a closing server waits for deliveries that no thread runs: waits
// that no release ended, one after another.
constexpr std::uint32_t unrun_waits_while_closing = 1000 / room_wait_ms;

}  // namespace

bool delivery_bound::has_room(std::uint64_t bytes, std::uint64_t assembling) const
{
    const std::uint32_t deliveries = m_deliveries.load();
    if (deliveries == 0)
        return true;
    return deliveries < most_deliveries && m_bytes.load() + bytes + assembling <= most_bytes;
}

// Only the receive loop admits, so the room it saw cannot be taken by
// another admission before it counts itself in.
void delivery_bound::admit(std::uint64_t bytes, std::uint64_t assembling, const std::atomic<std::uint32_t>& closing)
{
    std::uint32_t unrun_waits = 0;
    while (!has_room(bytes, assembling)) {
        if (unrun_waits > unrun_waits_while_closing)
            break;
        const bool released = platform::wait_wake_event(m_finished, room_wait_ms);
        unrun_waits = !released && m_running.load() == 0 && closing.load() != 0 ? unrun_waits + 1 : 0;
    }
    m_bytes.fetch_add(bytes);
    m_deliveries.fetch_add(1);
}

void delivery_bound::release(std::uint64_t bytes)
{
    m_bytes.fetch_sub(bytes);
    m_deliveries.fetch_sub(1);
    platform::signal_wake_event(m_finished);
}

}  // namespace vo
