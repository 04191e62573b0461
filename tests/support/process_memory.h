// The memory that the calling process holds, as the system counts it.
#pragma once

#include <cstddef>

namespace vo::test {

// Private memory that the process may write: committed regions on Windows,
// private writable mappings on Linux (what a reservation without access
// does not count).
std::size_t committed_bytes();

// Memory in physical pages: the working set on Windows, resident pages on
// Linux.
std::size_t resident_bytes();

}  // namespace vo::test
