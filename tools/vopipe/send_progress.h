// What a send waits for while SendPipeMsg blocks, told on standard error.
//
// The library reports nothing until the call returns. All that is told here
// is inferred from the time since the call began and from the pauses that
// the library is known to make, so it says what is expected, not what has
// been seen: a one-shot send that is still trying to open the pipe looks, by
// the clock, just like one that is writing its chunks.
#pragma once

#include "watcher.h"

#include <cstdint>
#include <string>

namespace vo::tool {

class send_progress {
public:
    // Announces a message that travels in chunks at once. `follows_own_send`:
    // a one-shot send of --repeat right after the tool's previous one.
    send_progress(std::string pipe_name, std::uint32_t length, bool one_shot, bool follows_own_send);

    // From a watcher's thread while the send blocks.
    void tick(watcher::seconds elapsed);

    // Once the send has returned and the watcher has stopped.
    void finished(std::uint32_t status, watcher::seconds elapsed);

private:
    std::string chunks_line(watcher::seconds elapsed) const;
    // In place on a terminal, otherwise as a line of its own.
    void show(const std::string& line) const;

    const std::string m_name;
    const std::uint32_t m_writes;  // pipe messages that the library writes
    const bool m_one_shot;
    const bool m_follows_own_send;
    const bool m_in_place;
    const watcher::seconds m_expected;
    const watcher::seconds m_late;
    bool m_late_told = false;
    long m_whole_seconds_shown = 0;
};

}  // namespace vo::tool
