#include "platform/platform.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace vo::platform {
namespace {

constexpr int standard_output = 1;

bool wrote_all(ssize_t written, std::size_t length) { return written >= 0 && static_cast<std::size_t>(written) == length; }

// The host's description of the stream may be blocking, and its flags are
// the host's: a description of our own, opened on the same pipe or device
// without waiting, writes what fits and fails at once otherwise. A pipe
// that nobody reads any more cannot be opened at all. A text of at most
// PIPE_BUF bytes goes into a pipe whole or not at all.
bool write_through_own_description(const char* text, std::size_t length)
{
    const int own = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0)
        return false;
    const bool written = wrote_all(write(own, text, length), length);
    close(own);
    return written;
}

}  // namespace

bool write_standard_output_at_once(const char* text)
{
    const std::size_t length = std::strlen(text);
    struct stat stream;
    if (fstat(standard_output, &stream) != 0)
        return false;
    // A file takes a write without waiting for anyone, at the host's offset.
    if (S_ISREG(stream.st_mode) || S_ISBLK(stream.st_mode))
        return wrote_all(write(standard_output, text, length), length);
    if (S_ISSOCK(stream.st_mode))
        return wrote_all(send(standard_output, text, length, MSG_DONTWAIT | MSG_NOSIGNAL), length);
    return write_through_own_description(text, length);
}

}  // namespace vo::platform
