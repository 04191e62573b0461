// What the calling process holds, as the system counts it: its threads and
// the regions of its address space. Tests compare two readings taken at
// rest, so only changes matter, not what the counts include.
#pragma once

#include <cstddef>

namespace vo::test {

// The threads of this process; 0 when the system does not tell.
std::size_t process_thread_count();

// The mapped regions of this process's address space: on Linux the entries
// of /proc/self/maps, on Windows the runs of committed pages that
// VirtualQuery reports. 0 when the system does not tell.
std::size_t process_region_count();

}  // namespace vo::test
