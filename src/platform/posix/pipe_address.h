// Where the instances of a pipe name live: Unix-domain socket addresses in
// Linux's abstract namespace, so that nothing is left on disk and instances of
// one name can be held by any processes. Each of a name's slots has two: its
// presence, held by a datagram socket for the whole life of the instance in
// the slot, and its door, where the instance has a listening stream socket
// while it listens.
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

    // The addresses of one instance slot; every name has `PIPE_MAX_INSTANCES`.
    sockaddr_un presence(std::uint32_t index, socklen_t& length) const { return address(index, "", length); }
    sockaddr_un door(std::uint32_t index, socklen_t& length) const { return address(index, "-door", length); }

private:
    explicit pipe_address(std::string stem) : m_stem(std::move(stem)) {}

    sockaddr_un address(std::uint32_t index, const char* suffix, socklen_t& length) const;

    std::string m_stem;
};

}  // namespace vo::platform::posix
