#include "commands.h"
#include "console.h"
#include "delivery_printer.h"
#include "status_text.h"
#include "stop_request.h"
#include "wording.h"

#include <VoPipe.h>

#include <stdexcept>

namespace vo::tool {

int run_listen(const listen_options& options)
{
    delivery_printer printer({options.hex ? preview_style::hex : preview_style::text, options.quiet, options.count});
    catch_stop_request();
    const char* name = options.name.c_str();
    if (const uint32_t status = InitPipeServer(name, &delivery_printer::callback, &printer))
        throw std::runtime_error("cannot listen on '" + options.name + "': " + describe_status(status));
    print_line("listening on '" + options.name + "'; Ctrl-C stops");

    // The server is closed here, never from the callback: closing waits for
    // the callbacks, and the library refuses it from inside one.
    const auto tick = std::chrono::milliseconds(100);
    while (!stop_requested() && !printer.wait_for({options.count, 0}, std::chrono::steady_clock::now() + tick)) {
    }
    printer.close_begins();
    const uint32_t status = ClosePipeServer(name);

    const delivery_counts counts = printer.counts();
    print_line(counted(counts.total(), "delivery", "deliveries") + ": " + std::to_string(counts.data) + " DATA, " +
               std::to_string(counts.offline) + " OFFLINE");
    if (status != PIPE_SUCCESS)
        throw std::runtime_error("closing the server '" + options.name + "' failed: " + describe_status(status));
    return 0;
}

}  // namespace vo::tool
