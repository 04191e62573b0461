#include "commands.h"
#include "console.h"
#include "kept_handle.h"
#include "payload.h"
#include "status_text.h"
#include "stopwatch.h"

#include <VoPipe.h>

#include <cstdint>
#include <stdexcept>

namespace vo::tool {
namespace {

byte_buffer payload_of(const send_options& options)
{
    if (options.text)
        return text_bytes(*options.text);
    if (options.file)
        return file_bytes(*options.file);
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
        const open_result open = open_kept_handle(name);
        print_line("open: " + describe_status(open.status) + " (attempts: " + std::to_string(open.attempts) +
                   ", " + timer.elapsed() + ")");
        if (open.status != PIPE_SUCCESS)
            throw std::runtime_error("open of '" + options.name + "' failed: " + describe_status(open.status));
    }

    // Stops at the first failed send; a kept handle is closed all the same.
    std::string failure;
    for (uint32_t i = 1; i <= options.repeat && failure.empty(); ++i) {
        const stopwatch timer;
        const uint32_t status = SendPipeMsg(name, payload.data(), length, options.handle ? 1 : 0);
        print_line("send " + std::to_string(i) + "/" + std::to_string(options.repeat) + ", " +
                   std::to_string(length) + " bytes" + (options.handle ? " through the handle: " : " one-shot: ") +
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
