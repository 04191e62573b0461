// The regions that the emulation of VirtualAlloc has mapped and not yet given
// back, each by its base with the length to unmap. munmap needs the length
// that VirtualFree finds from the base alone, and VirtualFree refuses an
// address that is no region's base; the table answers both without a system
// call, so that a release costs its munmap and nothing more.
//
// Process-wide and thread-safe. Its storage comes straight from mmap, never
// from operator new: the library's operator new is the table's own client. A
// fork() keeps it whole in the child, where the regions made before the fork
// are still mapped and may be released.
#pragma once

#include <cstddef>

namespace vo::platform::posix {

// Records a new region at `base` (page-aligned, not null, not recorded) of
// `length` mapped bytes. False when the table cannot grow to hold it.
bool record_region(void* base, std::size_t length);

// Takes the region at `base` out of the table and gives its length; false,
// and nothing changed, when no recorded region starts at `base`.
bool take_region(void* base, std::size_t& length);

}  // namespace vo::platform::posix
