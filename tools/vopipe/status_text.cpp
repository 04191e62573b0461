#include "status_text.h"

#include <VoPipe.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

namespace vo::tool {
namespace {

struct status_entry {
    std::uint32_t status;
    std::string_view name;
    std::string_view meaning;
};

// 87, 111, 1131 and 1359 are system error numbers that the library also returns as
// its own codes; they carry the library's names.
constexpr std::array status_table{
    status_entry{PIPE_SUCCESS, "PIPE_SUCCESS", "the call succeeded"},
    status_entry{2, "ERROR_FILE_NOT_FOUND", "no server of that name is listening"},
    status_entry{5, "ERROR_ACCESS_DENIED", "access to the pipe was denied"},
    status_entry{6, "ERROR_INVALID_HANDLE", "the handle is not valid"},
    status_entry{8, "ERROR_NOT_ENOUGH_MEMORY", "the system is out of memory"},
    status_entry{PIPE_ERR_INVALID_PARAMETER, "PIPE_ERR_INVALID_PARAMETER",
               "a null or empty name, a null callback, null data or length 0"},
    status_entry{109, "ERROR_BROKEN_PIPE", "the other end of the pipe was closed"},
    status_entry{PIPE_ERR_NO_MEMORY, "PIPE_ERR_NO_MEMORY", "the library could not allocate what the call needed"},
    status_entry{206, "ERROR_FILENAME_EXCED_RANGE", "the pipe name is too long"},
    status_entry{230, "ERROR_BAD_PIPE", "the pipe is in a state that does not allow this"},
    status_entry{231, "ERROR_PIPE_BUSY", "every instance of the pipe is serving another client"},
    status_entry{232, "ERROR_NO_DATA", "the pipe is being closed"},
    status_entry{233, "ERROR_PIPE_NOT_CONNECTED", "no process is on the other end of the pipe"},
    status_entry{535, "ERROR_PIPE_CONNECTED", "a client is already connected to the pipe"},
    status_entry{536, "ERROR_PIPE_LISTENING", "the pipe is waiting for a client to connect"},
    status_entry{PIPE_ERR_POSSIBLE_DEADLOCK, "PIPE_ERR_POSSIBLE_DEADLOCK",
               "a server was started or closed from inside a callback"},
    status_entry{PIPE_ERR_INTERNAL, "PIPE_ERR_INTERNAL", "the library failed in a way it has no other code for"},
    status_entry{PIPE_ERR_CREATE_PIPE, "PIPE_ERR_CREATE_PIPE", "the server end of the pipe could not be created"},
    status_entry{PIPE_ERR_SERVER_NOT_FOUND, "PIPE_ERR_SERVER_NOT_FOUND", "no server of that name is registered"},
    status_entry{PIPE_ERR_API_SIZE, "PIPE_ERR_API_SIZE", "the function table's cbSize is not sizeof(PIPE_COMM_API)"},
    status_entry{PIPE_ERR_SERVER_EXISTS, "PIPE_ERR_SERVER_EXISTS", "a server of that name already listens"},
    status_entry{PIPE_ERR_SEND_NO_HANDLE, "PIPE_ERR_SEND_NO_HANDLE", "no client handle of that name is open"},
    status_entry{PIPE_ERR_CLOSE_NO_HANDLE, "PIPE_ERR_CLOSE_NO_HANDLE", "no client handle of that name is open to close"},
    status_entry{PIPE_ERR_HANDLE_NOT_OPEN, "PIPE_ERR_HANDLE_NOT_OPEN", "the client handle's pipe is not open"},
};

const status_entry* find_status(std::uint32_t status)
{
    const auto* found = std::find_if(status_table.begin(), status_table.end(),
                                     [status](const status_entry& entry) { return entry.status == status; });
    return found == status_table.end() ? nullptr : found;
}

// System errors are small numbers; the library's own codes are not, and read
// better in hex.
std::string status_number(std::uint32_t status)
{
    if (status < 0x10000)
        return std::to_string(status);
    char hex[11];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(status));
    return hex;
}

}  // namespace

std::string status_label(std::uint32_t status)
{
    const status_entry* entry = find_status(status);
    if (!entry)
        return status_number(status) + " (system error)";
    std::string label = status_number(status);
    label += ' ';
    label += entry->name;
    return label;
}

std::string describe_status(std::uint32_t status)
{
    const status_entry* entry = find_status(status);
    return entry ? status_label(status) + ": " + std::string(entry->meaning) : status_label(status);
}

}  // namespace vo::tool
