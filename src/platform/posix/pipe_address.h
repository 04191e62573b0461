// Where the instances of a pipe name live: Unix-domain socket files in a
// directory of the name's own, `/tmp/.vopipe-<64 hex digits>`, that the
// account serving the name owns and that no other account can change
// (pipe_directory.h). Each of the name's slots has two files there: its
// presence, held by a datagram socket for the whole life of the instance in
// the slot, and its door, where the instance has a listening stream socket
// while it listens. A socket is bound at the slot's third name, its next
// file, and renamed into place once its mode lets every account connect.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include <sys/socket.h>
#include <sys/un.h>

namespace vo::platform::posix {

class pipe_address {
public:
    enum class purpose { create, open };
    enum class slot_file { presence, door, next };

    // The directory of a pipe path, "\\.\pipe\" and a name, whose name is
    // compared without case as Win32 does. Sets Win32's error and gives
    // nothing for a path that Win32 refuses for `use`. Takes no memory.
    static std::optional<pipe_address> of_path(const char* path, purpose use);

    // The name's directory, the same for every spelling of the name and in
    // every process, whatever its environment.
    const char* directory() const { return m_directory.data(); }

    // The socket address of a file of one slot; every name has
    // `PIPE_MAX_INSTANCES` slots. Its `sun_path` is the file's full path.
    sockaddr_un address(std::uint32_t index, slot_file file, socklen_t& length) const;

    // The full path of the file `name` within the directory.
    using path = std::array<char, sizeof(sockaddr_un::sun_path)>;
    path path_of(const char* name) const;

    // The name of a slot's file within the directory.
    using file_name = std::array<char, 16>;
    static file_name name_of(std::uint32_t index, slot_file file);

    // Which file of which slot a directory entry is, if it is one.
    struct slot_entry {
        std::uint32_t index;
        slot_file file;
    };
    static std::optional<slot_entry> entry_of(const char* entry);

private:
    // The prefix, 64 hex digits of the name's digest and the NUL.
    using directory_path = std::array<char, 13 + 64 + 1>;
    explicit pipe_address(const directory_path& directory) : m_directory(directory) {}

    directory_path m_directory;
};

}  // namespace vo::platform::posix
