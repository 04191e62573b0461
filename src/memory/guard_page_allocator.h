// The library's allocator: every allocation gets a fresh region of whole pages
// and its object ends just before a page that cannot be accessed, so that an
// access past the end, or through a pointer to a released object, faults at
// once. There is no state: a region is found again from its object's address.
#pragma once

#include <cstddef>

namespace vo::memory {

// The largest alignment that `guarded_allocate_aligned` can give: an object
// must stay in page 1 of its region for `guarded_release` to find the region.
inline constexpr std::size_t max_guarded_alignment = 4096;

// The n bytes before the guard page of a new region, zero-filled. The address
// has the alignment of the largest power of two that divides n (4096 at most).
// Throws std::bad_alloc when no region can be had or when the region's size
// does not fit in a std::size_t.
void* guarded_allocate(std::size_t n);

// As `guarded_allocate`, but null instead of std::bad_alloc.
void* guarded_allocate_nothrow(std::size_t n) noexcept;

// The n bytes at the highest multiple of `alignment` that leaves them before
// the guard page; they end at most `alignment` - 1 bytes short of it.
// `alignment` must be a power of two no larger than `max_guarded_alignment`;
// any other alignment fails like an allocation with no region.
void* guarded_allocate_aligned(std::size_t n, std::size_t alignment);
void* guarded_allocate_aligned_nothrow(std::size_t n, std::size_t alignment) noexcept;

// A byte buffer of n bytes placed as `guarded_allocate` places them, before
// the guard page of a new region, that at first only takes address space: none
// of its pages is usable until `guarded_commit` commits it, so memory grows
// with what is written into it rather than with n. Null when no region can be
// had.
void* guarded_reserve(std::size_t n) noexcept;

// Commits the pages under `length` bytes at `offset` in a buffer from
// `guarded_reserve`, zero-filled where they were not committed before; the
// caller keeps within the n bytes. False when the system refuses.
bool guarded_commit(void* buffer, std::size_t offset, std::size_t length) noexcept;

// Gives back the whole region of an object that one of the functions above
// returned; null does nothing. A failed release is not reported.
void guarded_release(void* object) noexcept;

}  // namespace vo::memory
