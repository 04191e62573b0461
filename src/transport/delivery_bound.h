// What a server holds for its host at once: the deliveries in flight (queued
// on its pool or running there) and the bytes in them. The receive loop asks
// for room before it hands a message over, and waits while there is none, so
// that a peer which writes faster than the callback returns is held by the
// pipe, as a named pipe holds any writer whose reader does not read.
//
// The loop waits only with a whole message in hand, never in the middle of
// one: a message that has started to arrive is read to its end first, into
// the one reassembly buffer (or the receive buffer), so that every write of
// it completes and its writer lets go of its send locks. A callback of this
// server that waits for one of those locks therefore gets it, and returns,
// and its return makes the room. Waiting at a message's first chunk would
// hold the writer in mid-message, and with it every sender queued behind
// its locks, the waiting callback among them: a cycle that never ends.
//
// The bound. A sender that writes at most 10 messages a second has 10 * T
// deliveries in flight with a callback that takes T seconds: 4 leaves room
// for callbacks of 0.4 s, and a sender that meets it is only slowed down.
// 4 MiB is two whole receive buffers; a message larger than that (put
// together from chunks) is let in alone, once nothing else is in flight.
// Beside what is in flight the server holds at most one more message: the
// one it is reading or holds at the bound, in its receive buffer or, put
// together from chunks, in its reassembly buffer (committed as it arrives).
// 4 deliveries are as many as the pool has workers, so a server held at its
// bound keeps the threads it has at rest (a delivery handed over between the
// end of a callback and its worker's return waits for that worker) and adds
// at most 4 MiB of messages, each copy
// rounded up to its pages (64 KiB on Windows) plus a guard page. With 2 MiB
// thread stacks (MinGW's default) that is about 16 MiB a server, receive
// buffer included, and 64
// servers held at once about 1 GiB of a 32-bit process's 2 GiB. Under Wine
// each thread costs more (64 idle servers leave 399 MiB of the 2 GiB);
// measured there, 64 servers all flooded at once with 1 MiB messages were
// held at their bound with 57 MiB to spare, and nothing was lost. With a
// bound of 8, thread starts failed and messages were delivered empty.
//
// A wait for room ends when a delivery finishes: its release signals the
// waiting loop, which therefore spends nothing while a callback runs.
//
// The bound holds while the server closes too: the message the loop holds
// and the connection's last notice wait for room like any other, so at most
// 4 callbacks of a server ever run at once. The close waits for every
// callback anyway, so that wait adds nothing to it, but for one case: a
// pool with no thread left to run what is queued (the system refused them
// all). Then nothing in flight ever runs before the pool's shutdown, which
// destroys it unrun, and a closing server stops waiting once none of its
// deliveries has been running for a second.
#pragma once

#include "platform/platform.h"

#include <atomic>
#include <cstdint>

namespace vo {

class delivery_bound {
public:
    delivery_bound() { platform::initialize_wake_event(m_finished); }
    ~delivery_bound() { platform::delete_wake_event(m_finished); }
    delivery_bound(const delivery_bound&) = delete;
    delivery_bound& operator=(const delivery_bound&) = delete;

    static constexpr std::uint32_t most_deliveries = 4;
    static constexpr std::uint64_t most_bytes = 4u * 1024 * 1024;

    // Waits until `bytes` more fit beside what is in flight and the
    // `assembling` bytes of a message under assembly, then counts one more
    // delivery of `bytes`. Once `closing` is nonzero it also stops waiting
    // when none of the deliveries in flight has run for a second.
    void admit(std::uint64_t bytes, std::uint64_t assembling, const std::atomic<std::uint32_t>& closing);

    // The callback of an admitted delivery begins, and has returned.
    void callback_began() { m_running.fetch_add(1); }
    void callback_returned() { m_running.fetch_sub(1); }

    // A delivery of `bytes` has finished, or was never handed over: wakes
    // an admission that waits for room.
    void release(std::uint64_t bytes);

    std::uint32_t deliveries() const { return m_deliveries.load(); }
    std::uint64_t bytes() const { return m_bytes.load(); }

private:
    bool has_room(std::uint64_t bytes, std::uint64_t assembling) const;

    std::atomic<std::uint32_t> m_deliveries{0};
    std::atomic<std::uint64_t> m_bytes{0};
    std::atomic<std::uint32_t> m_running{0};
    platform::wake_event m_finished;  // signalled by every release
};

}  // namespace vo
