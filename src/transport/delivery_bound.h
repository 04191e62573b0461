// What a server holds for its host at once: the deliveries in flight (queued
// on its pool or running there) and the bytes in them. The receive loop asks
// for room before it hands a message over, and waits while there is none, so
// that a peer which writes faster than the callback returns is held by the
// pipe, as a named pipe holds any writer whose reader does not read.
//
// The bound. A sender that writes at most 10 messages a second has 10 * T
// deliveries in flight with a callback that takes T seconds: 8 leaves room
// for callbacks of 0.8 s, and a sender that meets it is only slowed down.
// 4 MiB is two whole receive buffers; a message larger than that (put
// together from chunks) is let in alone, once nothing else is in flight.
// Held at its bound, a server keeps at most 8 temporary threads beside its 4
// workers and its receive thread, and 4 MiB of messages (each copy rounded up
// to its pages, 64 KiB on Windows, plus a guard page). Its threads take the
// host's default stack reservation: with 1 MiB (MSVC's default) that is
// 13 MiB of stacks, 4.5 MiB of messages and the 2 MiB receive buffer, under
// 20 MiB a server, and 64 servers held at their bound at once stay near
// 1.25 GiB of a 32-bit process's 2 GiB. With 2 MiB stacks (MinGW's default)
// it is about 2 GiB: such a host fits 64 servers that are all flooded at
// once only with large-address-aware room. Unbounded, one server gave out at
// about 440 deliveries in flight.
#pragma once

#include <atomic>
#include <cstdint>

namespace vo {

class delivery_bound {
public:
    static constexpr std::uint32_t most_deliveries = 8;
    static constexpr std::uint64_t most_bytes = 4u * 1024 * 1024;

    // Waits until `bytes` more fit beside what is in flight and the
    // `assembling` bytes of a message under assembly, or until `stop` becomes
    // nonzero: then it waits no more, and what the caller holds is let through.
    void wait_for_room(std::uint64_t bytes, std::uint64_t assembling, const std::atomic<std::uint32_t>& stop) const;

    // Waits for room as above, then counts one more delivery of `bytes`.
    void admit(std::uint64_t bytes, std::uint64_t assembling, const std::atomic<std::uint32_t>& stop);

    // A delivery of `bytes` has finished, or was never handed over.
    void release(std::uint64_t bytes);

    std::uint32_t deliveries() const { return m_deliveries.load(); }
    std::uint64_t bytes() const { return m_bytes.load(); }

private:
    bool has_room(std::uint64_t bytes, std::uint64_t assembling) const;

    std::atomic<std::uint32_t> m_deliveries{0};
    std::atomic<std::uint64_t> m_bytes{0};
};

}  // namespace vo
