// The address space that the messages under assembly of a whole process may
// reserve at once, across all its servers and their connections.
//
// A first chunk makes its receiver reserve the total that it declares (see
// transport/message_assembler.h), and every server has an assembler of its
// own; without a sum over all of them, a few peers, one connection per
// server and a first chunk each, could take a 32-bit process's address space
// and leave the host's own allocations to fail. A first chunk whose total
// does not fit beside what is reserved already is rejected like one whose
// total the system cannot reserve.
//
// The rule: where address space is scarce (32-bit), the cap is the largest
// message that the process assembles, so that one honest sender of that
// message gets through whenever no other message of more than one chunk is
// under assembly, and all peers together take no more than that. Where it
// is plentiful (64-bit), the cap leaves room for many of the largest totals
// at once, so that a peer that declares one never makes another server
// reject its messages.
// - 32-bit: 128 MiB. The process has 2 GiB of user address space, of which
//   a host with 16 idle servers could still reserve 1,281 to 1,571 MiB in
//   the runs measured under Wine, and one with 64 servers 399 MiB. Even
//   with every server also holding an uncounted total (below), 128 MiB
//   leaves the first more than 1 GiB and the second about 140 MiB, and it
//   is twice the benchmark's 64 MiB message (64 chunks).
// - 64-bit: 1 TiB, room for 256 totals of the 4 GiB - 1 bytes that the wire
//   can declare at most, out of the 128 TiB of a 64-bit user address space;
//   a reservation there takes no memory until its pages are committed.
// The sum counts the declared totals; each reservation also takes its page
// rounding (64 KiB on Windows) and two pages, at most one per server.
//
// A total that one chunk carries is not counted: it reserves no more than
// the 2 MiB receive buffer that every server holds anyway (so at most that
// much again per server), and short messages that travel framed because of
// their bytes must not be refused because some peer holds the cap elsewhere
// in the process.
#pragma once

#include "common/pipe_constants.h"

#include <atomic>
#include <cstdint>

namespace vo {

class assembly_cap {
public:
    static constexpr std::uint64_t process_limit =
        sizeof(void*) < 8 ? std::uint64_t{128} << 20 : std::uint64_t{1} << 40;

    static constexpr std::uint64_t process_uncounted = PIPE_CHUNK_DATA_SIZE;

    // The one cap of the process, of `process_limit` bytes, that does not
    // count totals of up to `process_uncounted` bytes.
    static assembly_cap& process();

    constexpr assembly_cap(std::uint64_t limit, std::uint64_t uncounted) : m_limit(limit), m_uncounted(uncounted) {}
    assembly_cap(const assembly_cap&) = delete;
    assembly_cap& operator=(const assembly_cap&) = delete;

    // Bytes taken from a cap, given back when it is destroyed or assigned
    // another; an empty one holds nothing.
    class share {
    public:
        share() = default;
        share(share&& other) noexcept;
        share& operator=(share&& other) noexcept;
        ~share() { give_back(); }

        explicit operator bool() const { return m_cap != nullptr; }

    private:
        friend class assembly_cap;
        share(assembly_cap& cap, std::uint64_t bytes) : m_cap(&cap), m_bytes(bytes) {}
        void give_back() noexcept;

        assembly_cap* m_cap = nullptr;
        std::uint64_t m_bytes = 0;
    };

    // A share of `bytes`, or an empty one when they do not fit beside what
    // is taken; a share of nothing for `bytes` that are not counted.
    share take(std::uint64_t bytes);

    std::uint64_t taken() const { return m_taken.load(); }
    std::uint64_t limit() const { return m_limit; }

private:
    const std::uint64_t m_limit;
    const std::uint64_t m_uncounted;
    std::atomic<std::uint64_t> m_taken{0};
};

}  // namespace vo
