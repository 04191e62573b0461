// What the calling process holds, as the system counts it: its threads, the
// regions of its address space and its memory. Tests compare two readings
// taken at rest, so only changes matter, not what the counts include.
#pragma once

#include <cstddef>

namespace vo::test {

// The threads of this process; 0 when the system does not tell.
std::size_t process_thread_count();

// The mapped regions of this process's address space: on Linux the entries
// of /proc/self/maps, on Windows the runs of committed pages that
// VirtualQuery reports. 0 when the system does not tell.
std::size_t process_region_count();

// Private memory that the process may write: committed private regions on
// Windows, private writable mappings on Linux (which a reservation without
// access does not count).
std::size_t committed_bytes();

// The address space that can still be reserved, found by reserving it in
// 1 MiB blocks and giving them back; while the probe lasts nothing else in
// the process can reserve any. Under Wine the regions that VirtualQuery
// calls reserved include Wine's own areas, which it hands out on demand, so
// only such a probe tells the room left. Windows only: 0 elsewhere.
std::size_t reservable_bytes();

// Memory in physical pages: the working set on Windows, resident pages on
// Linux.
std::size_t resident_bytes();

}  // namespace vo::test
