/*
 * Turns a form number into one particular new or delete expression, run inside the library. Two
 * switches do this and must stay in step: what allocate makes for a form has to go back through
 * VoPipeProbeRelease with the same form, size and alignment. VoPipeProbeAllocate wraps the first
 * switch and turns its result or std::bad_alloc into an outcome code. The other exports measure
 * where a string's characters land and drive the fault injection, whose settings stay until they
 * are cleared.
 */
#include "probe_exports.h"

#include "platform/fault_injection.h"

#include <new>
#include <string>

namespace {

// The throwing forms let std::bad_alloc pass through to the caller, while the nothrow forms report
// failure as null.
void* allocate(VoPipeProbeForm form, std::size_t size, std::align_val_t alignment)
{
    switch (form) {
    case VoPipeProbeNewBytes:
        return new char[size];
    case VoPipeProbeNothrowNewBytes:
        return new (std::nothrow) char[size];
    case VoPipeProbeNewRecord:
        return new VoPipeProbeRecord;
    case VoPipeProbeNothrowNewRecord:
        return new (std::nothrow) VoPipeProbeRecord;
    // The record's alignment of 64 exceeds the usual default for new (16 on common 64-bit
    // platforms), so the compiler itself picks the operator new that takes an alignment.
    case VoPipeProbeNewAlignedRecord:
        return new VoPipeProbeAlignedRecord;
    // A sized form allocates just like its unsized twin. The two differ only in the delete that
    // VoPipeProbeRelease calls.
    case VoPipeProbeOperatorNew:
    case VoPipeProbeSizedNew:
        return ::operator new(size);
    case VoPipeProbeOperatorNewArray:
    case VoPipeProbeSizedNewArray:
        return ::operator new[](size);
    case VoPipeProbeNothrowNew:
        return ::operator new(size, std::nothrow);
    case VoPipeProbeNothrowNewArray:
        return ::operator new[](size, std::nothrow);
    case VoPipeProbeAlignedNew:
    case VoPipeProbeAlignedSizedNew:
        return ::operator new(size, alignment);
    case VoPipeProbeAlignedNewArray:
    case VoPipeProbeAlignedSizedNewArray:
        return ::operator new[](size, alignment);
    case VoPipeProbeAlignedNothrowNew:
        return ::operator new(size, alignment, std::nothrow);
    case VoPipeProbeAlignedNothrowNewArray:
        return ::operator new[](size, alignment, std::nothrow);
    }
    // Reached for a number outside the enum, which the caller then sees as VoPipeProbeGotNull.
    return nullptr;
}

}  // namespace

extern "C" {

std::int32_t VOPIPE_PROBE_CALL VoPipeProbeAllocate(std::int32_t form, std::size_t size, std::size_t alignment,
                                                   void** object)
{
    *object = nullptr;
    // The catch also covers std::bad_array_new_length, which derives from std::bad_alloc. After a
    // throw the assignment has not happened, so `*object` keeps the null set above.
    try {
        *object = allocate(static_cast<VoPipeProbeForm>(form), size, std::align_val_t{alignment});
    } catch (const std::bad_alloc&) {
        return VoPipeProbeThrewBadAlloc;
    }
    return *object != nullptr ? VoPipeProbeAllocated : VoPipeProbeGotNull;
}

void VOPIPE_PROBE_CALL VoPipeProbeRelease(std::int32_t form, void* object, std::size_t size, std::size_t alignment)
{
    const std::align_val_t aligned{alignment};
    switch (static_cast<VoPipeProbeForm>(form)) {
    case VoPipeProbeNewBytes:
    case VoPipeProbeNothrowNewBytes:
        delete[] static_cast<char*>(object);
        return;
    case VoPipeProbeNewRecord:
    case VoPipeProbeNothrowNewRecord:
        // The cast matters: the static type tells the compiler which size to pass to delete, here
        // 24 bytes (8 for the id, 16 for the name).
        delete static_cast<VoPipeProbeRecord*>(object);
        return;
    case VoPipeProbeNewAlignedRecord:
        delete static_cast<VoPipeProbeAlignedRecord*>(object);
        return;
    case VoPipeProbeOperatorNew:
        ::operator delete(object);
        return;
    case VoPipeProbeOperatorNewArray:
        ::operator delete[](object);
        return;
    // A delete expression does not choose the nothrow overloads by itself, so they have to be
    // called by name.
    case VoPipeProbeNothrowNew:
        ::operator delete(object, std::nothrow);
        return;
    case VoPipeProbeNothrowNewArray:
        ::operator delete[](object, std::nothrow);
        return;
    case VoPipeProbeSizedNew:
        ::operator delete(object, size);
        return;
    case VoPipeProbeSizedNewArray:
        ::operator delete[](object, size);
        return;
    case VoPipeProbeAlignedNew:
        ::operator delete(object, aligned);
        return;
    case VoPipeProbeAlignedNewArray:
        ::operator delete[](object, aligned);
        return;
    case VoPipeProbeAlignedNothrowNew:
        ::operator delete(object, aligned, std::nothrow);
        return;
    case VoPipeProbeAlignedNothrowNewArray:
        ::operator delete[](object, aligned, std::nothrow);
        return;
    case VoPipeProbeAlignedSizedNew:
        ::operator delete(object, size, aligned);
        return;
    case VoPipeProbeAlignedSizedNewArray:
        ::operator delete[](object, size, aligned);
        return;
    }
}

std::size_t VOPIPE_PROBE_CALL VoPipeProbeStringPageOffset(std::size_t length)
{
    // A short string may keep its characters inside the object, on the stack; a longer one takes
    // them from the heap. Only the offset leaves the function, as the string dies on return.
    const std::string text(length, 'x');
    return reinterpret_cast<std::uintptr_t>(text.data()) % 4096;
}

void VOPIPE_PROBE_CALL VoPipeProbeFailRegionAllocations(std::uint32_t count, std::uint32_t skip)
{
    // With count 2 and skip 3, three region allocations succeed and the next two fail.
    vo::platform::fault_injection::fail(vo::platform::fault_injection::operation::region_allocation, count, skip);
}

void VOPIPE_PROBE_CALL VoPipeProbeClearFailures() { vo::platform::fault_injection::clear(); }

}  // extern "C"
