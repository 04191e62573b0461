// The stress run of VoPipe: this process starts the servers and runs copies
// of itself as the senders (see stress_run.h).
#include "stress/stalled_run.h"
#include "stress/stress_run.h"
#include "support/child_process.h"

#include <CLI/CLI.hpp>

#include <cstdio>

int main(int argc, char** argv)
{
    if (const int child_exit_code = vo::test::run_child_routine_if_asked(argc, argv); child_exit_code != -1)
        return child_exit_code;

    vo::stress::run_options options;
    CLI::App app("Many messages from many sender processes to many servers, each accounted for",
                 "vopipe_stress");
    // The last of a repeated option counts, so that a script's defaults can
    // be overridden by the options given after them.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--senders", options.senders, "Sender processes")->check(CLI::Range(1u, 64u));
    app.add_option("--servers", options.servers, "Servers in this process")->check(CLI::Range(1u, 64u));
    app.add_option("--messages", options.messages, "Messages in all, shared out among the senders")
        ->check(CLI::PositiveNumber);
    app.add_option("--seed", options.seed, "Seed of the senders' plans and of the message bytes");
    app.add_option("--timeout", options.timeout_s, "Seconds that the senders may take")->check(CLI::PositiveNumber);
    app.add_option("--max-failed-percent", options.max_failed_percent, "Failed sends allowed, in percent")
        ->check(CLI::Range(0.0, 100.0));
    app.add_option("--report-dir", options.report_dir, "Directory for the senders' reports");
    vo::stress::stalled_options stalled;
    bool stalled_run = false;
    app.add_flag("--stalled", stalled_run,
                 "Instead: close servers whose clients stop in the middle of what they write and stay connected");
    app.add_option("--rounds", stalled.rounds, "Rounds of the stalled run")->check(CLI::PositiveNumber);
    app.add_option("--close-limit", stalled.close_limit_s, "Seconds that one close of the stalled run may take")
        ->check(CLI::PositiveNumber);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    }
    if (stalled_run) {
        if (app.count("--servers") > 0)
            stalled.servers = options.servers;
        if (app.count("--timeout") > 0)
            stalled.timeout_s = options.timeout_s;
        return vo::stress::run_stalled(stalled);
    }
    return vo::stress::run_stress(options);
}
