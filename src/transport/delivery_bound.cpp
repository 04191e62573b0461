#include "transport/delivery_bound.h"

#include "platform/platform.h"

namespace vo {
namespace {

// A delivery takes as long as the host's callback, so a wait for one sleeps
// in short steps rather than spinning; the step is far below the time in
// which an honest sender writes a message.
constexpr std::uint32_t room_poll_ms = 5;

}  // namespace

bool delivery_bound::has_room(std::uint64_t bytes, std::uint64_t assembling) const
{
    const std::uint32_t deliveries = m_deliveries.load();
    if (deliveries == 0)
        return true;
    return deliveries < most_deliveries && m_bytes.load() + bytes + assembling <= most_bytes;
}

void delivery_bound::wait_for_room(std::uint64_t bytes, std::uint64_t assembling,
                                   const std::atomic<std::uint32_t>& stop) const
{
    while (!has_room(bytes, assembling) && stop.load() == 0)
        platform::sleep_ms(room_poll_ms);
}

// Only the receive loop admits, so the room it saw cannot be taken by
// another admission before it counts itself in.
void delivery_bound::admit(std::uint64_t bytes, std::uint64_t assembling, const std::atomic<std::uint32_t>& stop)
{
    wait_for_room(bytes, assembling, stop);
    m_bytes.fetch_add(bytes);
    m_deliveries.fetch_add(1);
}

void delivery_bound::release(std::uint64_t bytes)
{
    m_bytes.fetch_sub(bytes);
    m_deliveries.fetch_sub(1);
}

}  // namespace vo
