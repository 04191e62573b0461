/*
 * Passes error codes and handle closing straight to Win32, whose last error is kept per thread.
 */
#include "platform/platform.h"

#include "platform/win32/native_handle.h"

namespace vo::platform {

std::uint32_t last_error() { return GetLastError(); }

void set_last_error(std::uint32_t error) { SetLastError(error); }

bool close_handle(handle h) { return CloseHandle(native(h)) != FALSE; }

}  // namespace vo::platform
