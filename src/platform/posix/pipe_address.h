// Where the instances of a pipe name live: one Unix-domain socket address per
// instance, in Linux's abstract namespace, so that nothing is left on disk and
// instances of one name can be held by any processes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>

namespace vo::platform::posix {

class pipe_address {
public:
    enum class purpose { create, open };

    // The addresses of a pipe path, "\\.\pipe\" and a name, whose name is
    // compared without case as Win32 does. Sets Win32's error and gives
    // nothing for a path that Win32 refuses for `use`, or with 8 when there
    // is no memory for the address.
    static std::optional<pipe_address> of_path(const char* path, purpose use);

    // The address of one instance slot; every name has `PIPE_MAX_INSTANCES`.
    sockaddr_un slot(std::uint32_t index, socklen_t& length) const;

private:
    explicit pipe_address(std::string stem) : m_stem(std::move(stem)) {}

    std::string m_stem;
};

}  // namespace vo::platform::posix
