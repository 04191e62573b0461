#include "send_progress.h"

#include "console.h"
#include "wording.h"

#include <VoPipe.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace vo::tool {
namespace {

// The wire format's sizes (README, "The wire format"): a message over 2 MiB
// goes in chunks of a 20-byte header and up to 0x1FFFEC bytes, each one pipe
// message of at most 2 MiB.
constexpr std::uint32_t largest_raw_message = 0x200000;
constexpr std::uint32_t chunk_payload = largest_raw_message - 20;

// The library pauses this long after every pipe message that it writes.
constexpr watcher::seconds pause_after_write{0.1};

// A one-shot send whose open finds no server (2) or only busy ones (231)
// tries again 1 s later, 7 opens in all.
constexpr int opens_tried = 7;
constexpr std::chrono::seconds pause_between_opens{1};
constexpr std::chrono::seconds open_wait_limit = (opens_tried - 1) * pause_between_opens;

std::uint32_t writes_for(std::uint32_t length)
{
    // A short message that looks like a chunk or a signal goes as one chunk:
    // one write all the same.
    if (length <= largest_raw_message)
        return 1;
    return length / chunk_payload + (length % chunk_payload != 0 ? 1 : 0);
}

}  // namespace

send_progress::send_progress(std::string pipe_name, std::uint32_t length, bool one_shot, bool follows_own_send)
    : m_name(std::move(pipe_name)),
      m_writes(writes_for(length)),
      m_one_shot(one_shot),
      m_follows_own_send(one_shot && follows_own_send),
      m_in_place(standard_error_is_terminal()),
      m_expected(m_writes * pause_after_write),
      // A single write is late after a second. Many chunks take their pauses
      // plus the time to write them, a little more on a slow machine.
      m_late(m_writes == 1 ? watcher::seconds{1.0} : m_expected * 1.25 + watcher::seconds{1.0})
{
    if (m_writes > 1)
        print_note("sending " + counted(length, "byte", "bytes") + " in " + std::to_string(m_writes) +
                   " chunks, expected to take about " + seconds_text(m_expected) +
                   " (the library pauses 100 ms after each); the progress shown is estimated from the time");
}

std::string send_progress::chunks_line(watcher::seconds elapsed) const
{
    // The first chunk goes at once, each next one after the pause.
    const auto started = static_cast<std::uint32_t>(std::floor(elapsed / pause_after_write)) + 1;
    return "about " + std::to_string(std::min(started, m_writes)) + " of " + std::to_string(m_writes) +
           " chunks sent, " + seconds_text(elapsed) + " of about " + seconds_text(m_expected);
}

void send_progress::tick(watcher::seconds elapsed)
{
    if (m_writes > 1) {
        // In place at every tick; as lines, which a log keeps, once a second.
        const auto whole_seconds = static_cast<long>(elapsed.count());
        if (m_in_place || whole_seconds > m_whole_seconds_shown) {
            m_whole_seconds_shown = whole_seconds;
            show(chunks_line(elapsed));
        }
    }
    if (m_late_told || elapsed < m_late)
        return;
    m_late_told = true;
    const std::string retries = "the library tries to open the pipe " + std::to_string(opens_tried) + " times, " +
                                std::to_string(pause_between_opens.count()) + " s apart, for up to about " +
                                std::to_string(open_wait_limit.count()) + " s";
    if (m_writes == 1 && m_follows_own_send)
        print_note("no server has taken the message after " + seconds_text(elapsed) +
                   ": most likely the server of '" + m_name + "' is still ending the previous send's connection" +
                   " (a server listens again about 100 ms after a connection ends), so the library's first open" +
                   " found it busy; " + retries);
    else if (m_writes == 1 && m_one_shot)
        print_note("no server has taken the message after " + seconds_text(elapsed) + ": no server of '" + m_name +
                   "' is listening, or every instance is busy; " + retries);
    else if (m_one_shot)
        print_note("the send is taking longer than expected: the server may have been absent or busy (" + retries +
                   "), or it is slow to read");
    else
        print_note("the send is taking longer than expected: the server is slow to read");
}

void send_progress::finished(std::uint32_t status, watcher::seconds elapsed)
{
    if (m_writes > 1 && status == PIPE_SUCCESS)
        show(std::to_string(m_writes) + " of " + std::to_string(m_writes) + " chunks sent in " + seconds_text(elapsed));
    end_in_place();
}

void send_progress::show(const std::string& line) const
{
    if (m_in_place)
        show_in_place(line);
    else
        print_note(line);
}

}  // namespace vo::tool
