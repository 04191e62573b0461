#include "platform/posix/pipe_address.h"

#include "common/os_error.h"
#include "common/pipe_constants.h"
#include "platform/platform.h"
#include "platform/posix/pipe_name_case.h"
#include "platform/posix/sha256.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

namespace vo::platform::posix {
namespace {

// Win32 refuses a narrow pipe path of MAX_PATH (260) characters or more. An
// open of exactly 260 characters fails as if no such pipe existed.
constexpr std::size_t max_path = 260;

}  // namespace

std::optional<pipe_address> pipe_address::of_path(const char* path, purpose use)
{
    const std::string_view prefix = PIPE_PATH_PREFIX;
    if (path == nullptr) {
        set_last_error(os_error::invalid_name);
        return std::nullopt;
    }
    const std::string_view whole = path;
    if (whole.size() >= max_path) {
        const bool found_nothing = use == purpose::open && whole.size() == max_path;
        set_last_error(found_nothing ? os_error::file_not_found : os_error::filename_exceeds_range);
        return std::nullopt;
    }
    // The address is built in strings of the library's memory: without
    // memory the call fails as Win32's does, with 8, and throws nothing.
    try {
        if (whole.size() < prefix.size() || fold_case(whole.substr(0, prefix.size())) != fold_case(prefix)) {
            set_last_error(os_error::invalid_name);
            return std::nullopt;
        }
        // Names of any length and any bytes become addresses of one length;
        // every spelling of a name that Win32 takes for one pipe gives one.
        const auto digest = sha256(fold_case(whole.substr(prefix.size())));
        std::string stem = "vopipe-";
        for (const std::uint8_t byte : digest) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", byte);
            stem += hex;
        }
        return pipe_address(std::move(stem));
    } catch (const std::bad_alloc&) {
        set_last_error(os_error::not_enough_memory);
        return std::nullopt;
    }
}

sockaddr_un pipe_address::address(std::uint32_t index, const char* suffix, socklen_t& length) const
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A leading NUL puts the address in the abstract namespace.
    const int written = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "%s-%03u%s", m_stem.c_str(),
                                      static_cast<unsigned>(index), suffix);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + written);
    return address;
}

}  // namespace vo::platform::posix
