// The global allocation and deallocation functions of the shared library: all
// of them go to the guard-page allocator, so that every object the library
// creates, its standard containers and strings included, sits flush against
// an inaccessible page. They are linked into the shared library alone and
// never exported, so the host process keeps its own.
//
// Every form the compiler or the standard library may call is replaced, the
// sized, nothrow and aligned ones too: a form left out would come from the C++
// runtime and hand our objects to its own heap, or its objects to us.
//
// Alignment. The plain forms put the object flush against the guard page, so
// its address has the alignment of the largest power of two that divides n.
// That is enough for everything the library allocates, on i686 and x86-64
// alike: the size of a type is a multiple of its alignment, so an object, an
// array of trivially destructible objects or a container's storage (a count
// times the element size) comes out aligned for its type, and a byte buffer or
// a string's characters need no alignment. The one case that would not be is
// an array new of a type with a non-trivial destructor whose size is not a
// multiple of std::size_t (its count is stored in front of the elements); the
// library has none. Types with an alignment above the default come through
// the aligned forms, which round the address down to their alignment.
//
// Alignments above 4096 are refused (std::bad_alloc, or null from the nothrow
// forms): such an object could not start in page 1 of its region, where the
// release looks for it. No type of the library asks for one.
#include "memory/guard_page_allocator.h"

#include <cstddef>
#include <new>

namespace {

std::size_t value_of(std::align_val_t alignment) { return static_cast<std::size_t>(alignment); }

}  // namespace

void* operator new(std::size_t n) { return vo::memory::guarded_allocate(n); }
void* operator new[](std::size_t n) { return vo::memory::guarded_allocate(n); }

void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return vo::memory::guarded_allocate_nothrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return vo::memory::guarded_allocate_nothrow(n); }

void* operator new(std::size_t n, std::align_val_t alignment)
{
    return vo::memory::guarded_allocate_aligned(n, value_of(alignment));
}
void* operator new[](std::size_t n, std::align_val_t alignment)
{
    return vo::memory::guarded_allocate_aligned(n, value_of(alignment));
}

void* operator new(std::size_t n, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return vo::memory::guarded_allocate_aligned_nothrow(n, value_of(alignment));
}
void* operator new[](std::size_t n, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return vo::memory::guarded_allocate_aligned_nothrow(n, value_of(alignment));
}

// Every release finds the region from the address alone, whatever the form,
// the size or the alignment.
void operator delete(void* p) noexcept { vo::memory::guarded_release(p); }
void operator delete[](void* p) noexcept { vo::memory::guarded_release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { vo::memory::guarded_release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { vo::memory::guarded_release(p); }
void operator delete(void* p, std::size_t) noexcept { vo::memory::guarded_release(p); }
void operator delete[](void* p, std::size_t) noexcept { vo::memory::guarded_release(p); }

void operator delete(void* p, std::align_val_t) noexcept { vo::memory::guarded_release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { vo::memory::guarded_release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { vo::memory::guarded_release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { vo::memory::guarded_release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { vo::memory::guarded_release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { vo::memory::guarded_release(p); }
