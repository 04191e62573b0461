/*
 * Compares a whole message with a signal array, byte for byte.
 */
#include "transport/control_signals.h"

#include "common/pipe_constants.h"

#include <cstring>

namespace {

template <std::size_t Size>
bool is_signal(const void* data, std::uint32_t length, const char (&signal)[Size])
{
    // The length test comes before memcmp, so a shorter message is not read past its end.
    return data != nullptr && length == Size && std::memcmp(data, signal, Size) == 0;
}

}  // namespace

bool IsExitSignal(const void* data, std::uint32_t length) { return is_signal(data, length, vo::PIPE_EXIT_SIGNAL); }

bool IsCloseSignal(const void* data, std::uint32_t length) { return is_signal(data, length, vo::PIPE_CLOSE_SIGNAL); }
