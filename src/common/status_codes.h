// The library's status codes are public (VoPipe.h); this adds what the
// library itself needs to read them.
#pragma once

#include <VoPipe.h>

#include <cstdint>

namespace vo {

// The low 12 bits of a library code: 0x299 to 0x29E. Two codes share 0x29D.
constexpr std::uint32_t status_kind(std::uint32_t status) { return status & 0xFFF; }

}  // namespace vo
