// The probe build of the shared library exports these besides the library's
// own functions, so that a host test can make the library allocate and
// release with each form of new and delete, see the layout it gets, and make
// the library's region allocations fail.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define VOPIPE_PROBE_CALL __cdecl
#if defined(VOPIPE_BUILDING_LIBRARY)
#define VOPIPE_PROBE_API
#else
#define VOPIPE_PROBE_API __declspec(dllimport)
#endif
#else
#define VOPIPE_PROBE_CALL
#define VOPIPE_PROBE_API __attribute__((visibility("default")))
#endif

// The objects of the new expressions of single objects: the size argument is
// ignored for them, they take their own size.
struct VoPipeProbeRecord {
    std::uint64_t id;
    char name[16];
};
struct alignas(64) VoPipeProbeAlignedRecord {
    unsigned char bytes[192];
};

// How the library allocates and, with the matching form, releases.
enum VoPipeProbeForm : std::int32_t {
    VoPipeProbeNewBytes,           // new char[n]; delete[]
    VoPipeProbeNothrowNewBytes,    // new (std::nothrow) char[n]; delete[]
    VoPipeProbeNewRecord,          // new VoPipeProbeRecord; delete (the sized form)
    VoPipeProbeNothrowNewRecord,   // new (std::nothrow) VoPipeProbeRecord; delete
    VoPipeProbeNewAlignedRecord,   // new VoPipeProbeAlignedRecord; delete (sized and aligned)
    VoPipeProbeOperatorNew,        // operator new(n); operator delete(p)
    VoPipeProbeOperatorNewArray,   // operator new[](n); operator delete[](p)
    VoPipeProbeNothrowNew,         // operator new(n, nothrow); operator delete(p, nothrow)
    VoPipeProbeNothrowNewArray,    // operator new[](n, nothrow); operator delete[](p, nothrow)
    VoPipeProbeSizedNew,           // operator new(n); operator delete(p, n)
    VoPipeProbeSizedNewArray,      // operator new[](n); operator delete[](p, n)
    VoPipeProbeAlignedNew,         // operator new(n, a); operator delete(p, a)
    VoPipeProbeAlignedNewArray,    // operator new[](n, a); operator delete[](p, a)
    VoPipeProbeAlignedNothrowNew,  // operator new(n, a, nothrow); operator delete(p, a, nothrow)
    VoPipeProbeAlignedNothrowNewArray,  // operator new[](n, a, nothrow); operator delete[](p, a, nothrow)
    VoPipeProbeAlignedSizedNew,         // operator new(n, a); operator delete(p, n, a)
    VoPipeProbeAlignedSizedNewArray,    // operator new[](n, a); operator delete[](p, n, a)
};

// What an allocation inside the library came to.
enum VoPipeProbeOutcome : std::int32_t {
    VoPipeProbeAllocated,
    VoPipeProbeGotNull,
    VoPipeProbeThrewBadAlloc,
};

extern "C" {

// Allocates `size` bytes with `alignment` (aligned forms only) in the form
// given and stores the object in `*object` (null unless allocated). An
// exception is caught inside the library and reported.
VOPIPE_PROBE_API std::int32_t VOPIPE_PROBE_CALL VoPipeProbeAllocate(std::int32_t form, std::size_t size,
                                                                    std::size_t alignment, void** object);

// Releases an object of `VoPipeProbeAllocate` with the form that matches.
VOPIPE_PROBE_API void VOPIPE_PROBE_CALL VoPipeProbeRelease(std::int32_t form, void* object, std::size_t size,
                                                           std::size_t alignment);

// The offset within its page of the characters of a std::string of `length`
// characters that the library builds.
VOPIPE_PROBE_API std::size_t VOPIPE_PROBE_CALL VoPipeProbeStringPageOffset(std::size_t length);

// Lets the library's next `skip` region allocations succeed and fails the
// `count` after them (0xFFFFFFFF: all of them) until `VoPipeProbeClearFailures`.
VOPIPE_PROBE_API void VOPIPE_PROBE_CALL VoPipeProbeFailRegionAllocations(std::uint32_t count, std::uint32_t skip);
VOPIPE_PROBE_API void VOPIPE_PROBE_CALL VoPipeProbeClearFailures();

}  // extern "C"
