/*
 * Runs one sender process: six argument words become a task, the task's seed and number give the
 * plan, and the batches are carried out one after another in plan order. Each send, open and close
 * leaves its status in the report, and a failed one neither stops the run nor changes the exit
 * code. The exit code tells only of unusable arguments (2), a report that cannot be opened (3) or
 * one that could not be written in full (4).
 */
#include "stress/sender.h"

#include "stress/send_plan.h"
#include "stress/sender_report.h"
#include "stress/stress_message.h"
#include "support/child_process.h"

#include <VoPipe.h>

#include <chrono>
#include <thread>

namespace vo::stress {
namespace {

// OpenPipe makes one attempt and gives 231 while another client holds the
// server: a kept handle waits for its turn with short sleeps, as long as a
// one-shot send would.
constexpr auto open_deadline = std::chrono::seconds(10);
constexpr auto open_pause = std::chrono::milliseconds(20);

// Retries after any status but success, not only 231, and the record keeps the last status. The
// clock is read after the sleep, so there is at least one attempt, and if OpenPipe fails at once
// there are about 500 (10 s / 20 ms).
open_record open_kept_handle(const std::string& name, std::uint32_t server)
{
    open_record record{server, 0, 0};
    const auto until = std::chrono::steady_clock::now() + open_deadline;
    do {
        ++record.attempts;
        record.status = OpenPipe(name.c_str());
        if (record.status == PIPE_SUCCESS)
            break;
        std::this_thread::sleep_for(open_pause);
    } while (std::chrono::steady_clock::now() < until);
    return record;
}

// The bytes follow from the seed and the four numbers of the id alone, so whoever knows those can
// rebuild the message and compare.
std::uint32_t send(const sender_task& task, const planned_batch& batch, const planned_send& one)
{
    const std::string name = server_name(task.base_name, batch.server);
    const std::string bytes = make_message(task.seed, {task.sender, one.sequence, batch.server, one.size});
    return SendPipeMsg(name.c_str(), bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                       batch.kept_handle ? 1 : 0);
}

void run_batch(const sender_task& task, const planned_batch& batch, report_writer& report)
{
    if (!batch.kept_handle) {
        const auto& one = batch.sends.front();
        report.sent({one.sequence, batch.server, send_mode::one_shot, one.size, send(task, batch, one)});
        return;
    }
    const std::string name = server_name(task.base_name, batch.server);
    const open_record opened = open_kept_handle(name, batch.server);
    report.opened(opened);
    for (const auto& one : batch.sends) {
        // A failed open still gives one line for each planned message, so the report's sequence
        // numbers have no gap: five sends after a final 231 become five unopened lines with status
        // 231.
        if (opened.status != PIPE_SUCCESS)
            report.sent({one.sequence, batch.server, send_mode::unopened, one.size, opened.status});
        else
            report.sent({one.sequence, batch.server, send_mode::kept, one.size, send(task, batch, one)});
    }
    if (opened.status == PIPE_SUCCESS)
        report.closed({batch.server, ClosePipeHandle(name.c_str())});
}

// Reads the words in the order in which sender_arguments writes them; change both together. A word
// that is no number makes stoull or stoul throw, which ends as no task.
std::optional<sender_task> task_of(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 6)
        return std::nullopt;
    try {
        sender_task task;
        task.seed = std::stoull(arguments[0]);
        task.sender = static_cast<std::uint32_t>(std::stoul(arguments[1]));
        task.messages = static_cast<std::uint32_t>(std::stoul(arguments[2]));
        task.servers = static_cast<std::uint32_t>(std::stoul(arguments[3]));
        task.base_name = arguments[4];
        task.report_path = arguments[5];
        // With zero servers, plan_sends would compute 0 - 1 = 4294967295 as the highest server
        // number and draw servers that do not exist.
        return task.servers > 0 ? std::optional(task) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::string server_name(const std::string& base_name, std::uint32_t index)
{
    return base_name + "-" + std::to_string(index);
}

std::vector<std::string> sender_arguments(const sender_task& task)
{
    return {std::to_string(task.seed),    std::to_string(task.sender), std::to_string(task.messages),
            std::to_string(task.servers), task.base_name,              task.report_path};
}

}  // namespace vo::stress

VO_CHILD_ROUTINE(stress_sender)
{
    using namespace vo::stress;
    const auto task = task_of(arguments);
    if (!task)
        return 2;
    report_writer report(task->report_path);
    if (!report.good())
        return 3;
    for (const auto& batch : plan_sends({task->seed, task->sender, task->messages, task->servers}))
        run_batch(*task, batch, report);
    // A stream that has failed stays failed, so this one check covers every line written before
    // it.
    return report.good() ? 0 : 4;
}
