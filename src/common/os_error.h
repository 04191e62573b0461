// The system error numbers that the library and its platform layer give and
// test. They are Win32's, on every platform.
#pragma once

#include <cstdint>

namespace vo::os_error {

inline constexpr std::uint32_t success = 0;
inline constexpr std::uint32_t file_not_found = 2;            // ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t access_denied = 5;             // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t invalid_handle = 6;            // ERROR_INVALID_HANDLE
inline constexpr std::uint32_t not_enough_memory = 8;         // ERROR_NOT_ENOUGH_MEMORY
inline constexpr std::uint32_t not_supported = 50;            // ERROR_NOT_SUPPORTED
inline constexpr std::uint32_t invalid_parameter = 87;        // ERROR_INVALID_PARAMETER
inline constexpr std::uint32_t broken_pipe = 109;             // ERROR_BROKEN_PIPE
inline constexpr std::uint32_t invalid_name = 123;            // ERROR_INVALID_NAME
inline constexpr std::uint32_t filename_exceeds_range = 206;  // ERROR_FILENAME_EXCED_RANGE
inline constexpr std::uint32_t bad_pipe = 230;                // ERROR_BAD_PIPE
inline constexpr std::uint32_t pipe_busy = 231;               // ERROR_PIPE_BUSY
inline constexpr std::uint32_t no_data = 232;                 // ERROR_NO_DATA
inline constexpr std::uint32_t pipe_not_connected = 233;      // ERROR_PIPE_NOT_CONNECTED
inline constexpr std::uint32_t more_data = 234;               // ERROR_MORE_DATA
inline constexpr std::uint32_t invalid_address = 487;         // ERROR_INVALID_ADDRESS
inline constexpr std::uint32_t pipe_connected = 535;          // ERROR_PIPE_CONNECTED
inline constexpr std::uint32_t pipe_listening = 536;          // ERROR_PIPE_LISTENING
inline constexpr std::uint32_t handles_closed = 676;          // ERROR_HANDLES_CLOSED
inline constexpr std::uint32_t operation_aborted = 995;       // ERROR_OPERATION_ABORTED

}  // namespace vo::os_error
