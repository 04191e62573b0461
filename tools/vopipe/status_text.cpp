#include "status_text.h"

#include <VoPipe.hpp>

#include <cstdio>
#include <string>

namespace vo::tool {
namespace {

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
    const vo::pipe::status_description* entry = vo::pipe::describe(status);
    if (!entry)
        return status_number(status) + " (system error)";
    return status_number(status) + " " + entry->name;
}

std::string describe_status(std::uint32_t status)
{
    const vo::pipe::status_description* entry = vo::pipe::describe(status);
    return entry ? status_label(status) + ": " + entry->meaning : status_label(status);
}

}  // namespace vo::tool
