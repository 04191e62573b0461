// vopipe: listen on a pipe, send to one, or watch a message's road in a demo,
// through VoPipe's public functions as any host uses them.
#include "commands.h"
#include "console.h"

#include <VoPipe.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace {

using namespace vo::tool;

// A count on the command line: digits only, from 1 to `largest`. The
// refusal names what the number is, in words rather than as a range.
CLI::Validator whole_number(const std::string& what, std::uint64_t largest)
{
    // The number is judged as text, so a value too large for 64 bits cannot overflow on the way.
    // Once leading zeros are set aside, more digits mean a larger number, and numbers of equal
    // length compare digit by digit: with 4294967295 as the largest, 4294967296 also has ten
    // digits and is refused by its last one.
    return CLI::Validator(
        [what, largest](std::string& text) -> std::string {
            if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
                return what + " must be a whole number, not '" + text + "'";
            // For "000" the search finds nothing and returns npos; the size takes its place, so
            // that substr gives an empty view instead of throwing.
            const std::size_t first_digit = std::min(text.find_first_not_of('0'), text.size());
            const std::string largest_text = std::to_string(largest);
            const std::string_view digits = std::string_view(text).substr(first_digit);
            if (digits.empty())
                return what + " must be at least 1";
            if (digits.size() > largest_text.size() ||
                (digits.size() == largest_text.size() && digits > largest_text))
                return what + " must be at most " + largest_text;
            // To CLI11 an empty string means that the value is accepted; any other text is the
            // refusal shown to the user.
            return {};
        },
        "");
}

constexpr std::uint32_t largest_u32 = std::numeric_limits<std::uint32_t>::max();

int usage_code(CLI::ExitCodes code) { return static_cast<int>(code); }

// The exit codes of every command; a usage error exits with CLI11's code for it.
std::string exit_codes()
{
    const auto row = [](int code, const char* meaning) {
        std::string line = "  " + std::to_string(code);
        // Pads to 11 columns, the same indent as the continuation line of code 1 below, so that
        // the meanings line up.
        line.resize(11, ' ');
        return line + meaning + "\n";
    };
    // The usage codes are taken from CLI11's enum, so this text agrees with what main returns from
    // get_exit_code().
    return "Exit codes:\n" + row(0, "done") +
           row(1, "the library or the system refused: a send, an open, a server's start or close,") +
           "           a file's read (the line on standard error says which and why)\n" +
           row(usage_code(CLI::ExitCodes::ValidationError), "an argument's value is refused, e.g. --count 0") +
           row(usage_code(CLI::ExitCodes::RequiredError),
               "a command or a required argument is missing, or not exactly one message to send") +
           row(usage_code(CLI::ExitCodes::ExtrasError), "an argument that is not expected") +
           row(usage_code(CLI::ExitCodes::ArgumentMismatch), "an option without its value");
}

void add_listen(CLI::App& app, listen_options& options, std::function<int()>& command)
{
    CLI::App* listen = app.add_subcommand("listen", "Start a server and print every delivery");
    listen->add_option("NAME", options.name, "Pipe name to serve")->required()->type_name("");
    // Without the option the field keeps its default, the largest 64-bit value, which in practice
    // means no limit.
    listen->add_option("--count", options.count,
                       "Stop after N messages (DATA); end-of-connection notices (OFFLINE) are printed, not counted")
        ->type_name("N")
        ->check(whole_number("the count", std::numeric_limits<std::uint64_t>::max()));
    listen->add_flag("--hex", options.hex, "Show the start of each message in hex");
    listen->add_flag("--quiet", options.quiet, "Print only the final count");
    listen->footer(std::string("Examples:\n"
                               "  vopipe listen my-pipe              print every delivery until Ctrl-C\n"
                               "  vopipe listen my-pipe --count 3    stop after 3 messages\n\n") +
                   exit_codes() + "  (0 also after Ctrl-C)");
    // Parsing only stores the command; main runs it afterwards. Run from here, a command's
    // std::runtime_error would pass the handlers around parse, which catch CLI11's types alone.
    // Both lambdas hold references, so the options and the command must live until the call, as
    // main's locals do.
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
        ->check(whole_number("the message's length", largest_u32));
    payload->require_option(1);
    send->add_flag("--handle", options.handle, "Send through a handle kept open for the run");
    send->add_option("--repeat", options.repeat, "Send the message N times")
        ->type_name("N")
        ->check(whole_number("the number of sends", largest_u32));
    send->footer(std::string("A one-shot send to a server that is absent or busy waits up to about 6 s while the\n"
                             "library tries again, 1 s apart. With --repeat, each one-shot send after the first\n"
                             "waits about 1 s: the server listens again only about 100 ms after the previous\n"
                             "send's connection ended, so the library's first open finds it busy. A message over\n"
                             "2 MiB goes in chunks, 100 ms each. These waits are told on standard error while\n"
                             "they last.\n\n"
                             "Examples:\n"
                             "  vopipe send my-pipe hello                    one message, one-shot\n"
                             "  vopipe send my-pipe --bytes 50000000         24 chunks, about 2.4 s\n"
                             "  vopipe send my-pipe hi --handle --repeat 5   5 messages on one connection\n\n") +
                 exit_codes() + "  (1 also when any one of the sends failed)");
    send->callback([&] { command = [&] { return run_send(options); }; });
}

void add_demo(CLI::App& app, std::function<int()>& command)
{
    CLI::App* demo = app.add_subcommand(
        "demo", "Start a server and send it a short, a 5 MiB and three kept-handle messages, timing each step");
    demo->footer(std::string("Example:\n"
                             "  vopipe demo\n\n") +
                 exit_codes() + "  (1 when a step failed or its deliveries did not come within 30 s)");
    // The demo has no options to capture, so the function itself is stored.
    demo->callback([&] { command = run_demo; });
}

}  // namespace

// Parses the command line first and runs the chosen command second, each under its own handlers:
// usage errors leave with CLI11's codes, a command's exception with 1.
int main(int argc, char** argv)
{
    CLI::App app("Exchange byte messages over VoPipe's named pipes", "vopipe");
    // At most one, so that an unknown word is named as unexpected; none at
    // all is answered below.
    app.require_subcommand(0, 1);
    // The version of VoPipe.h that the tool was built with, the library's.
    app.set_version_flag("--version", "vopipe " VOPIPE_VERSION_STRING, "Print the version and exit");
    // These are declared ahead of the setup because the parser writes into them and the stored
    // command reads them later.
    listen_options listen_options;
    send_options send_options;
    std::function<int()> command;
    add_listen(app, listen_options, command);
    add_send(app, send_options, command);
    add_demo(app, command);
    app.footer("Examples:\n"
               "  vopipe listen my-pipe         in one terminal\n"
               "  vopipe send my-pipe hello     in another\n"
               "  vopipe demo                   both in one process\n\n"
               "vopipe <command> --help gives each command's options and exit codes.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& help_or_version) {
        // CLI11 reports --help and --version by throwing too. Success derives from ParseError, so
        // it has to be caught first, or the help would be printed as an error.
        return app.exit(help_or_version);
    } catch (const CLI::ParseError& error) {
        print_note(std::string(error.what()) + " (see vopipe --help)");
        return error.get_exit_code();
    }

    // Still empty when no subcommand was named, since only their callbacks fill it; calling it
    // then would throw std::bad_function_call.
    if (!command) {
        print_note("a command is needed: listen, send or demo (see vopipe --help)");
        return usage_code(CLI::ExitCodes::RequiredError);
    }
    try {
        return command();
    } catch (const std::exception& error) {
        print_note(error.what());
        return 1;
    }
}
