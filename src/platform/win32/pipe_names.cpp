// Pipe names compared as the system compares them: the narrow name becomes
// UTF-16 in the code page of the file functions, as CreateNamedPipeA and
// CreateFileA convert it, and the two are compared with the system's upper
// case table, as the pipe file system compares names.
#include "platform/platform.h"

#include <windows.h>

namespace vo::platform {
namespace {

// A path of MAX_PATH characters or more names no pipe, so neither does a
// name whose conversion needs more room than this.
constexpr int name_room = MAX_PATH;

// The count of UTF-16 units written, or -1 when the name does not fit.
int widen(std::string_view name, wchar_t (&wide)[name_room])
{
    if (name.empty())
        return 0;
    if (name.size() > static_cast<std::size_t>(name_room) * 4)
        return -1;
    const UINT code_page = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    const int written =
        MultiByteToWideChar(code_page, 0, name.data(), static_cast<int>(name.size()), wide, name_room);
    return written > 0 ? written : -1;
}

}  // namespace

bool same_pipe_name(std::string_view first, std::string_view second)
{
    wchar_t wide_first[name_room];
    wchar_t wide_second[name_room];
    const int first_length = widen(first, wide_first);
    const int second_length = widen(second, wide_second);
    // Names too long for a pipe are told apart byte for byte.
    if (first_length < 0 || second_length < 0)
        return first == second;
    return CompareStringOrdinal(wide_first, first_length, wide_second, second_length, TRUE) == CSTR_EQUAL;
}

}  // namespace vo::platform
