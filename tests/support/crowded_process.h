// Takes up, for as long as it lives, what the calling process may map, so that
// the code run next meets the process's limit after a few allocations and
// threads instead of thousands: on Linux the kernel's count of mappings per
// process (vm.max_map_count), which every mapping and thread stack needs
// whatever its size. On Windows it takes nothing: a 32-bit process's 2 GiB
// are spent after some 80 servers, and Wine ends a 64-bit process whose
// address space has been reserved up to a few hundred MiB at once, with
// exit code 0 and before the code run next has met the limit (seen on
// every try).
#pragma once

#include <cstddef>

namespace vo::test {

class crowded_process {
public:
    // `room`: the mappings left free.
    explicit crowded_process(std::size_t room);
    ~crowded_process();  // gives everything it took back
    crowded_process(const crowded_process&) = delete;
    crowded_process& operator=(const crowded_process&) = delete;

    // Whether the process now stands at `room` from its limit (on Windows,
    // where nothing is taken: always).
    bool crowded() const { return m_crowded; }

private:
    bool m_crowded = false;
    void* m_taken = nullptr;
    std::size_t m_taken_bytes = 0;
};

// The room that leaves space for about `servers` more servers on this target,
// or 0 where crowded_process takes nothing.
std::size_t room_for_servers(std::size_t servers);

}  // namespace vo::test
