// Failures on demand for tests: region allocation, thread creation and the
// system calls listed below can be made to fail so that the library's paths
// for each failure can be run, and their calls can be counted. The pause after
// each written message can be left out, so that a send of thousands of chunks
// runs in seconds. Built only with VOPIPE_FAULT_INJECTION; without it
// `triggered` and `write_pauses_skipped` are constant false and the hooks do
// not exist.
#pragma once

#include <cstdint>

namespace vo::platform::fault_injection {

enum class operation {
    region_allocation,
    thread_creation,
    region_record,   // POSIX: the record of a new region in the table of regions, which may not grow
    pipe_wait_mode,  // Win32: putting a server end back in blocking mode (after a read that does not wait, or a connection)
};

inline constexpr std::uint32_t forever = 0xFFFFFFFF;

#if defined(VOPIPE_FAULT_INJECTION)

// Lets the next `skip` calls of `op` succeed and fails the `count` calls after
// them (`forever`: every call until `clear`). Counts calls from all threads.
void fail(operation op, std::uint32_t count, std::uint32_t skip = 0);

// Ends every injected failure.
void clear();

// Asked by the backends on every call of `op`: true when this call must fail.
bool triggered(operation op);

// How many calls of `op` the backends have made since the process started,
// failed ones included, from all threads.
std::uint64_t calls(operation op);

// Leaves out (or, with false, restores) the pause after each written message.
void skip_write_pauses(bool skip);
bool write_pauses_skipped();

#else

constexpr bool triggered(operation) { return false; }
constexpr bool write_pauses_skipped() { return false; }

#endif

}  // namespace vo::platform::fault_injection
