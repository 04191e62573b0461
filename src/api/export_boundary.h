// The edge between the library and its host: whatever an operation throws
// becomes a status, so that no exception ever reaches the host, whose frames
// may not even be C++.
#pragma once

#include <VoPipe.h>

#include <cstdint>
#include <new>
#include <stdexcept>

namespace vo {

template <class Operation>
std::uint32_t status_of(Operation operation) noexcept
{
    try {
        return operation();
    } catch (const std::bad_alloc&) {
        return PIPE_ERR_NO_MEMORY;
    } catch (const std::length_error&) {  // a size no container can hold
        return PIPE_ERR_NO_MEMORY;
    } catch (...) {
        return PIPE_ERR_INTERNAL;
    }
}

}  // namespace vo
