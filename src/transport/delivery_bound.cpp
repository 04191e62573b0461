#include "transport/delivery_bound.h"

#include "platform/platform.h"

namespace vo {
namespace {

// A delivery takes as long as the host's callback, so a wait for one sleeps
// in short steps rather than spinning; the step is far below the time in
// which an honest sender writes a message.
constexpr std::uint32_t room_poll_ms = 5;
// How long a closing server waits for deliveries that no thread runs.
constexpr std::uint32_t unrun_polls_while_closing = 1000 / room_poll_ms;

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
    std::uint32_t unrun_polls = 0;
    while (!has_room(bytes, assembling)) {
        unrun_polls = m_running.load() == 0 && closing.load() != 0 ? unrun_polls + 1 : 0;
        if (unrun_polls > unrun_polls_while_closing)
            break;
        platform::sleep_ms(room_poll_ms);
    }
    m_bytes.fetch_add(bytes);
    m_deliveries.fetch_add(1);
}

void delivery_bound::release(std::uint64_t bytes)
{
    m_bytes.fetch_sub(bytes);
    m_deliveries.fetch_sub(1);
}

}  // namespace vo
