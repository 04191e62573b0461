// Makes the process's standard output, while the object lives, a pipe that
// nobody reads, as a host's is when its parent ignores what it prints: a
// full one, on which a blocking write waits for good, or one with room.
// The real standard output comes back at the end, once what waits in the
// pipe has been read so that no writer is left waiting there.
#pragma once

#include <cstdint>
#include <string>

namespace vo::test {

class unread_stdout {
public:
    enum class fill { full, with_room };

    explicit unread_stdout(fill how);
    ~unread_stdout();
    unread_stdout(const unread_stdout&) = delete;
    unread_stdout& operator=(const unread_stdout&) = delete;

    // The pipe is standard output now (and as full as asked for).
    bool ready() const { return m_ready; }

    // Reads what waits in the pipe now and for a moment after, so that a
    // writer held by the full pipe goes on; gives what was written after the
    // bytes that filled it.
    std::string drain();

private:
    bool m_ready = false;
    int m_saved = -1;                // the real standard output, to put back
    std::uintptr_t m_reader = 0;     // the pipe's read end
    std::uint64_t m_filling = 0;     // bytes written to fill it, not yet read back
    std::string m_read;
};

}  // namespace vo::test
