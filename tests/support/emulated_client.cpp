#include "support/emulated_client.h"

#if !defined(_WIN32)

#include "platform/posix/pipe_address.h"
#include "support/unique_name.h"

#include <sys/socket.h>
#include <unistd.h>

namespace vo::test {

int connect_to_first_instance(const std::string& name)
{
    using platform::posix::pipe_address;
    const auto address = pipe_address::of_path(pipe_path(name).c_str(), pipe_address::purpose::open);
    if (!address.has_value())
        return -1;
    socklen_t length = 0;
    const sockaddr_un door = address->address(0, pipe_address::slot_file::door, length);
    const int peer = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (peer >= 0 && connect(peer, reinterpret_cast<const sockaddr*>(&door), length) == 0)
        return peer;
    if (peer >= 0)
        ::close(peer);
    return -1;
}

}  // namespace vo::test

#endif
