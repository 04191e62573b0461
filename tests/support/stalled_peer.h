// A client that writes the start of something it never finishes and then
// stays silent, neither writing nor closing its end, until it is destroyed:
// what any local program can do to a server.
#pragma once

#include "platform/platform.h"

#include <ostream>
#include <string>

namespace vo::test {

enum class stall {
    silent,                      // connects and writes nothing
    frame_header_alone,          // the emulation's 8-byte header of a message over 2 MiB, nothing of it
    chunk_header_of_a_long_message,  // a message over 2 MiB that begins with a chunk header, and no more of it
                                     // (on Win32: a chunk that carries far less than it declares)
    long_message_stopped_midway,     // 1 MiB of an ordinary message of 3 MiB
    short_message_stopped_midway,    // 10 bytes of a message of 100
};

inline constexpr stall every_stall[] = {stall::silent, stall::frame_header_alone, stall::chunk_header_of_a_long_message,
                                        stall::long_message_stopped_midway, stall::short_message_stopped_midway};

const char* name_of(stall how);
inline void PrintTo(stall how, std::ostream* out) { *out << name_of(how); }

// Win32 hands every message over whole: a writer there cannot stop in the
// middle of one. The stalls that need that exist only on the emulation's
// socket; the others are written as whole pipe messages.
bool possible_on_this_system(stall how);

class stalled_peer {
public:
    stalled_peer(const std::string& name, stall how);
    ~stalled_peer();  // closes its end at last
    stalled_peer(const stalled_peer&) = delete;
    stalled_peer& operator=(const stalled_peer&) = delete;

    // Whether it connected and wrote what it meant to.
    bool ready() const { return m_ready; }
    // Whether the server's side has taken every byte written, so that they
    // wait in the server's process and not in this end.
    bool all_taken() const;
    // Closes its end now.
    void leave();

private:
#if defined(_WIN32)
    platform::handle m_end = platform::invalid_handle;
#else
    int m_socket = -1;
#endif
    bool m_ready = false;
};

}  // namespace vo::test
