// vopipe: listen on a pipe, send to one, or watch a message's road in a demo,
// through VoPipe's public functions as any host uses them.
#include "commands.h"

#include <VoPipe.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <cstdint>
#include <functional>
#include <limits>

namespace {

using namespace vo::tool;

const CLI::Range at_least_one(std::uint32_t{1}, std::numeric_limits<std::uint32_t>::max());

void add_listen(CLI::App& app, listen_options& options, std::function<int()>& command)
{
    CLI::App* listen = app.add_subcommand("listen", "Start a server and print every delivery");
    listen->add_option("NAME", options.name, "Pipe name to serve")->required()->type_name("");
    listen->add_option("--count", options.count, "Stop after N deliveries (DATA and OFFLINE)")
        ->type_name("N")
        ->check(CLI::Range(std::uint64_t{1}, std::numeric_limits<std::uint64_t>::max()));
    listen->add_flag("--hex", options.hex, "Show the start of each message in hex");
    listen->add_flag("--quiet", options.quiet, "Print only the final count");
    listen->callback([&] { command = [&] { return run_listen(options); }; });
}

void add_send(CLI::App& app, send_options& options, std::function<int()>& command)
{
    CLI::App* send = app.add_subcommand("send", "Send a message to a server");
    send->add_option("NAME", options.name, "Pipe name of the server")->required()->type_name("");
    CLI::Option_group* payload = send->add_option_group("message", "What to send: exactly one of");
    payload->add_option("TEXT", options.text, "Text to send")->type_name("");
    payload->add_option("--file", options.file, "Send the bytes of a file")->type_name("PATH");
    payload->add_option("--bytes", options.pattern_length, "Send N bytes of the repeated alphabet")
        ->type_name("N")
        ->check(at_least_one);
    payload->require_option(1);
    send->add_flag("--handle", options.handle, "Send through a handle kept open for the run");
    send->add_option("--repeat", options.repeat, "Send the message N times")
        ->type_name("N")
        ->check(at_least_one);
    send->callback([&] { command = [&] { return run_send(options); }; });
}

void add_demo(CLI::App& app, std::function<int()>& command)
{
    CLI::App* demo = app.add_subcommand(
        "demo", "Start a server and send it a short, a 5 MiB and three kept-handle messages, timing each step");
    demo->callback([&] { command = run_demo; });
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app("Exchange byte messages over VoPipe's named pipes", "vopipe");
    // At most one, so that an unknown word is named as unexpected; none at
    // all is answered below.
    app.require_subcommand(0, 1);
    // The version of VoPipe.h that the tool was built with, the library's.
    app.set_version_flag("--version", "vopipe " VOPIPE_VERSION_STRING, "Print the version and exit");
    listen_options listen_options;
    send_options send_options;
    std::function<int()> command;
    add_listen(app, listen_options, command);
    add_send(app, send_options, command);
    add_demo(app, command);

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& help_or_version) {
        return app.exit(help_or_version);
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "vopipe: %s (see vopipe --help)\n", error.what());
        return error.get_exit_code();
    }

    if (!command) {
        std::fprintf(stderr, "vopipe: a command is needed: listen, send or demo (see vopipe --help)\n");
        return 1;
    }
    try {
        return command();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vopipe: %s\n", error.what());
        return 1;
    }
}
