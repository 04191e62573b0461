/*
 * Runs the whole stress test from the parent process: starts the servers, spawns the senders,
 * waits for the deliveries and judges the result. The senders report through files, the servers
 * through callbacks into the shared ledger, and account brings the two sides together. It is
 * called once without deliveries, to learn what to wait for, and once with them, for the verdict.
 * Failures on the way are gathered as texts in one list, so a run that goes wrong still prints its
 * figures, and a single entry makes the result 1.
 */
#include "stress/stress_run.h"

#include "stress/accounting.h"
#include "stress/delivery_ledger.h"
#include "stress/sender.h"
#include "stress/sender_report.h"
#include "stress/summary.h"
#include "support/child_process.h"
#include "support/unique_name.h"

#include <VoPipe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace vo::stress {
namespace {

using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Once the senders are done, what they sent may still be on its way
// through the servers' receive threads and pools.
constexpr int delivery_deadline_ms = 60'000;
// A while more, in which a duplicate would still show.
constexpr auto settle_time = std::chrono::seconds(1);

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Owns the started servers. Those that failed to start are kept only as problem texts, so close()
// deals just with names that InitPipeServer accepted.
class server_set {
public:
    // Starts the servers all at once: each start waits about a second for
    // the server's receive thread.
    server_set(const std::string& base_name, std::uint32_t count, delivery_ledger& ledger)
    {
        // Names and contexts are complete before the first thread starts, because the threads read
        // both vectors by reference while they run.
        std::vector<std::string> names;
        std::vector<void*> contexts;
        for (std::uint32_t index = 0; index < count; ++index) {
            names.push_back(server_name(base_name, index));
            contexts.push_back(ledger.context_for(index, names.back()));
        }
        // Each thread writes only its own element, and the statuses are read after the joins, so
        // no lock is needed. The index is captured by value because the loop variable moves on.
        std::vector<std::uint32_t> statuses(count);
        std::vector<std::thread> starts;
        for (std::uint32_t index = 0; index < count; ++index)
            starts.emplace_back([&, index] {
                statuses[index] = InitPipeServer(names[index].c_str(), delivery_ledger::callback, contexts[index]);
            });
        for (auto& start : starts)
            start.join();
        for (std::uint32_t index = 0; index < count; ++index) {
            if (statuses[index] != PIPE_SUCCESS)
                m_start_problems.push_back("server " + names[index] + " did not start: status " +
                                           std::to_string(statuses[index]));
            else
                m_names.push_back(names[index]);
        }
    }
    ~server_set() { close(); }
    server_set(const server_set&) = delete;
    server_set& operator=(const server_set&) = delete;

    const std::vector<std::string>& start_problems() const { return m_start_problems; }

    // Closes every server: each returns once its queued deliveries have run.
    std::vector<std::string> close()
    {
        std::vector<std::string> problems;
        for (const auto& name : m_names)
            if (const std::uint32_t status = ClosePipeServer(name.c_str()); status != PIPE_SUCCESS)
                problems.push_back("server " + name + " did not close: status " + std::to_string(status));
        // With the names gone a second call does nothing, which lets the destructor follow an
        // explicit close(). A server whose close failed is not tried again either.
        m_names.clear();
        return problems;
    }

private:
    std::vector<std::string> m_names;
    std::vector<std::string> m_start_problems;
};

std::vector<sender_task> sender_tasks(const run_options& options, const std::string& base_name,
                                      const fs::path& report_dir)
{
    std::vector<sender_task> tasks;
    for (std::uint32_t sender = 0; sender < options.senders; ++sender) {
        // The remainder goes to the first senders, one each: 10 messages among 4 senders give 3,
        // 3, 2 and 2. With no senders the loop body, and so the division, never runs.
        const std::uint32_t messages =
            options.messages / options.senders + (sender < options.messages % options.senders ? 1 : 0);
        tasks.push_back({options.seed, sender, messages, options.servers, base_name,
                         (report_dir / ("sender-" + std::to_string(sender) + ".txt")).string()});
    }
    return tasks;
}

// Starts every sender, then waits for all of them within the timeout.
std::vector<std::string> run_senders(const std::vector<sender_task>& tasks, std::uint32_t timeout_s)
{
    // Held by pointer because a child_process can be neither copied nor moved. All children are
    // started before the first wait, so they send at the same time.
    std::vector<std::unique_ptr<test::child_process>> children;
    for (const auto& task : tasks)
        children.push_back(std::make_unique<test::child_process>(sender_routine, sender_arguments(task)));
    std::vector<std::string> problems;
    // One deadline serves all the children: with 900 s, if the first takes 890 s, the second has
    // 10 s left.
    const auto until = clock_type::now() + std::chrono::seconds(timeout_s);
    for (std::size_t i = 0; i < children.size(); ++i) {
        // The remaining time can be zero or below once the deadline has passed. It is raised to 1
        // ms, since wait() takes a negative timeout as no limit and would block.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now()).count();
        const int exit_code =
            children[i]->started() ? children[i]->wait(static_cast<int>(std::max<std::int64_t>(left, 1))) : -1;
        if (exit_code == test::child_process::timed_out)
            problems.push_back("sender " + std::to_string(i) + " did not finish in time");
        else if (exit_code != 0)
            problems.push_back("sender " + std::to_string(i) + " ended with exit code " + std::to_string(exit_code));
    }
    return problems;
}

std::vector<sender_outcome> read_reports(const std::vector<sender_task>& tasks, std::vector<std::string>& problems)
{
    std::vector<sender_outcome> outcomes;
    for (const auto& task : tasks) {
        // A missing report still yields an outcome, with an empty report beside the planned
        // message count, so there is one outcome for each task.
        auto report = read_report(task.report_path);
        if (!report)
            problems.push_back("the report of sender " + std::to_string(task.sender) + " cannot be read: " +
                               task.report_path);
        outcomes.push_back({task.sender, task.messages, report.value_or(sender_report{})});
    }
    return outcomes;
}

}  // namespace

int run_stress(const run_options& options)
{
    const auto start = clock_type::now();
    const std::string base_name = test::unique_pipe_name("stress");
    const fs::path report_dir =
        (options.report_dir.empty() ? fs::temp_directory_path() : fs::path(options.report_dir)) / base_name;
    // The senders' arguments are words without quoting.
    if (report_dir.string().find(' ') != std::string::npos) {
        std::printf("stress: the report directory %s has a space in it: give another with --report-dir\n",
                    report_dir.string().c_str());
        return 1;
    }
    std::error_code ignored;
    fs::create_directories(report_dir, ignored);
    std::printf("stress: %u senders, %u servers, %u messages, seed %llu\n", options.senders, options.servers,
                options.messages, static_cast<unsigned long long>(options.seed));
    // Flushed now because the sending may take minutes and a redirected stdout would hold the line
    // back.
    std::fflush(stdout);

    // Declared before the servers, so on every way out it is destroyed after them: their callbacks
    // use contexts that came from this ledger.
    delivery_ledger ledger(options.seed);
    server_set servers(base_name, options.servers, ledger);
    const auto tasks = sender_tasks(options, base_name, report_dir);
    std::vector<std::string> problems = servers.start_problems();
    const auto sending_start = clock_type::now();
    // Senders run only if every server started. The steps after this are taken either way, and the
    // start problems alone already fail the run.
    if (problems.empty()) {
        for (auto& problem : run_senders(tasks, options.timeout_s))
            problems.push_back(std::move(problem));
    }
    const double sending_s = seconds_since(sending_start);
    const auto outcomes = read_reports(tasks, problems);

    // The deliveries that the reports call for, and the connections that
    // ended with the close signal, before the servers' own closing adds one.
    const tally expected = account(options.seed, outcomes, {});
    // Missing the deadline is recorded but does not end the run, so that the figures can show what
    // is absent.
    if (!ledger.wait_for(expected.sent_ok, expected.closed_connections, delivery_deadline_ms))
        problems.push_back("the deliveries did not all arrive within the deadline");
    std::this_thread::sleep_for(settle_time);
    // Taken before the close so that the notice counts leave out what closing brings. Only the
    // messages are refreshed afterwards; notices and wrong calls stay as they were here.
    ledger_snapshot seen = ledger.snapshot();
    for (auto& problem : servers.close())
        problems.push_back(std::move(problem));
    // Whatever arrived while the servers closed counts too.
    seen.messages = ledger.snapshot().messages;

    const tally counts = account(options.seed, outcomes, seen);
    print_figures(counts, seen);
    for (auto& problem : problems_of(counts, seen, options.max_failed_percent))
        problems.push_back(std::move(problem));
    // The lower bound of 1 ms keeps the rate finite when the sending phase was skipped or took
    // next to no time.
    std::printf("  %-34s %.1f s sending (%.1f msg/s), %.1f s in all\n", "time", sending_s,
                counts.attempted / std::max(sending_s, 0.001), seconds_since(start));
    if (!problems.empty()) {
        for (const auto& problem : problems)
            std::printf("stress: FAILED: %s\n", problem.c_str());
        std::printf("stress: the senders' reports are in %s\n", report_dir.string().c_str());
        return 1;
    }
    // Reached only by a run without problems; a failed run keeps its reports and prints where they
    // are.
    fs::remove_all(report_dir, ignored);
    std::printf("stress: passed\n");
    return 0;
}

}  // namespace vo::stress
