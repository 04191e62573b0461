// Opening the two ends of a pipe by name, and writing one message.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <string_view>

// The server end of a new instance of the pipe `name`: the null handle for
// an over-long name, otherwise what the system gave, `invalid_handle`
// with its last error on failure.
vo::platform::handle VoCreatePipe(std::string_view name);

// One attempt at a client end connected to a listening instance of `name`,
// with the same two forms of failure. A name refused for its length leaves
// 206 (the system's error for a path too long) as the last error, so that
// callers report a failure.
vo::platform::handle VoOpenPipe(std::string_view name);

// Writes a caller's `length` bytes as one message: raw, as one pipe message,
// or, when it is longer than that or a receiver would read it raw as a chunk
// or a signal, as framed chunks (vo::travels_raw). Pauses 100 ms after every
// write. The caller guarantees a valid handle, data, a length of at least 1
// and no other writer on the handle. Gives 0 or the system's error number; 8
// when the room to join a chunk in cannot be had (Win32: see
// write_pipe_parts), in which case nothing is written.
std::uint32_t VoWritePipe(vo::platform::handle pipe, const void* data, std::uint32_t length);

namespace vo {

// Writes one of the library's own control signals, raw, and pauses 100 ms.
std::uint32_t write_signal(vo::platform::handle pipe, const char* signal, std::uint32_t length);

}  // namespace vo
