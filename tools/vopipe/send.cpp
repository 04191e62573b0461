#include "commands.h"
#include "console.h"
#include "kept_handle.h"
#include "payload.h"
#include "send_progress.h"
#include "status_text.h"
#include "stopwatch.h"
#include "watcher.h"
#include "wording.h"

#include <VoPipe.h>

#include <cstdint>
#include <stdexcept>

namespace vo::tool {
namespace {

// Often enough for a line shown in place to move smoothly.
constexpr auto watch_period = std::chrono::milliseconds(100);

// The tool's own retries of a kept handle's open, told once they have gone
// on for a second.
open_result open_watched(const std::string& name)
{
    bool told = false;
    // The callback changes told from the watcher's thread. Declared after told, the watcher is
    // destroyed first, and its thread joined, once the open has returned.
    watcher watch(watch_period, [&](watcher::seconds elapsed) {
        if (told || elapsed < std::chrono::seconds(1))
            return;
        told = true;
        print_note("no server of '" + name + "' has accepted a connection after " + seconds_text(elapsed) +
                   ": it is absent or busy; the open is tried again every " +
                   std::to_string(kept_handle_pause.count()) + " ms for about " +
                   seconds_text(kept_handle_attempts * kept_handle_pause));
    });
    return open_kept_handle(name.c_str());
}

uint32_t send_watched(const send_options& options, const byte_buffer& payload, bool follows_own_send)
{
    const auto length = static_cast<uint32_t>(payload.size());
    send_progress progress(options.name, length, !options.handle, follows_own_send);
    watcher watch(watch_period, [&](watcher::seconds elapsed) { progress.tick(elapsed); });
    const uint32_t status = SendPipeMsg(options.name.c_str(), payload.data(), length, options.handle ? 1 : 0);
    progress.finished(status, watch.stop());
    return status;
}

byte_buffer payload_of(const send_options& options)
{
    if (options.text)
        return text_bytes(*options.text);
    if (options.file)
        return file_bytes(*options.file);
    // pattern_length must be set when neither text nor file is; text wins over file.
    return pattern_bytes(*options.pattern_length);
}

}  // namespace

int run_send(const send_options& options)
{
    const byte_buffer payload = payload_of(options);
    const auto length = static_cast<uint32_t>(payload.size());
    if (length != payload.size())
        throw std::runtime_error("the message has more than 4294967295 bytes");
    const char* name = options.name.c_str();

    if (options.handle) {
        const stopwatch timer;
        const open_result open = open_watched(options.name);
        print_line("open: " + describe_status(open.status) + " (" + counted(open.attempts, "attempt", "attempts") +
                   ", " + timer.elapsed() + ")");
        if (open.status != PIPE_SUCCESS)
            throw std::runtime_error("open of '" + options.name + "' failed: " + describe_status(open.status));
    }

    // Stops at the first failed send; a kept handle is closed all the same.
    std::string failure;
    for (uint32_t i = 1; i <= options.repeat && failure.empty(); ++i) {
        const stopwatch timer;
        const uint32_t status = send_watched(options, payload, i > 1);
        print_line("send " + std::to_string(i) + "/" + std::to_string(options.repeat) + ", " +
                   counted(length, "byte", "bytes") + (options.handle ? " through the handle: " : " one-shot: ") +
                   describe_status(status) + " (" + timer.elapsed() + ")");
        if (status != PIPE_SUCCESS)
            failure = "send to '" + options.name + "' failed: " + describe_status(status);
    }

    if (options.handle) {
        const stopwatch timer;
        const uint32_t status = ClosePipeHandle(name);
        print_line("close: " + describe_status(status) + " (" + timer.elapsed() + ")");
        if (status != PIPE_SUCCESS && failure.empty())
            failure = "closing the handle of '" + options.name + "' failed: " + describe_status(status);
    }
    if (!failure.empty())
        throw std::runtime_error(failure);
    return 0;
}

}  // namespace vo::tool
