// The two control messages of the wire format.
#pragma once

#include <cstdint>

// True when the message is exactly the exit signal, its NUL included.
bool IsExitSignal(const void* data, std::uint32_t length);

// True when the message is exactly the close signal, its NUL included.
bool IsCloseSignal(const void* data, std::uint32_t length);
