// Ownership of a byte buffer from the guard-page allocator. The buffers that
// carry messages are released through it whatever operator new the code
// around them has, so that they are guarded in every build that runs them.
#pragma once

#include "memory/guard_page_allocator.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace vo::memory {

struct guarded_release_deleter {
    void operator()(std::uint8_t* bytes) const noexcept { guarded_release(bytes); }
};

using guarded_bytes = std::unique_ptr<std::uint8_t[], guarded_release_deleter>;

// A guarded copy of the `length` bytes at `data`; null when `length` is 0 or
// no buffer can be had.
inline guarded_bytes guarded_copy(const void* data, std::size_t length) noexcept
{
    guarded_bytes copy(length > 0 ? static_cast<std::uint8_t*>(guarded_allocate_nothrow(length)) : nullptr);
    if (copy != nullptr)
        std::memcpy(copy.get(), data, length);
    return copy;
}

}  // namespace vo::memory
