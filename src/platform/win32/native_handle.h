/*
 * Converts handles to and from Win32's HANDLE by a bare cast, without taking ownership.
 */
#pragma once

#include "platform/platform.h"

#include <windows.h>

namespace vo::platform {

inline HANDLE native(handle h) { return reinterpret_cast<HANDLE>(h); }
inline handle from_native(HANDLE h) { return reinterpret_cast<handle>(h); }

}  // namespace vo::platform
