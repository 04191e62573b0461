// The receiving processes of the message figures: one that hosts a server of
// the library, and one that reads the same bytes from the system's own pipe.
// Each writes one report line per connection that ended:
//   report data=N bytes=B first=T last=T cpu_ns=C peak_resident=R
//          peak_committed=C held_resident=R held_committed=C
// with the times of the first and last message's arrival (the callback's
// start, or the end of the raw read), the process's CPU time since the last
// report (without the bench's own memory sampler), its extra peak memory and the memory it still holds, 300 ms after
// the connection's end, against the moment after the last report.
#include "bench_run.h"
#include "raw_transport.h"
#include "system_counters.h"

#include <VoPipe.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace bench {
namespace {

constexpr int settle_ms = 300;

// The receiving process's counters since the last report.
class receive_window {
public:
    receive_window() { restart(); }

    void arrived(std::uint32_t length)
    {
        const std::int64_t at = now_ns();
        if (m_messages == 0)
            m_first = at;
        m_last = at;
        ++m_messages;
        m_bytes += length;
    }

    // Writes the report and starts the next window.
    void report()
    {
        const std::int64_t cpu = process_cpu_ns() - m_cpu - (m_sampler.own_cpu_ns() - m_sampler_cpu);
        const std::uint64_t peak = peak_resident();
        const std::uint64_t peak_committed = m_sampler.take_peak();
        const memory_counters now = memory_now();
        auto delta = [](std::uint64_t a, std::uint64_t b) {
            return std::to_string(static_cast<long long>(a) - static_cast<long long>(b));
        };
        report_line("report data=" + std::to_string(m_messages) + " bytes=" + std::to_string(m_bytes) +
                    " first=" + std::to_string(m_first) + " last=" + std::to_string(m_last) +
                    " cpu_ns=" + std::to_string(cpu) + " peak_resident=" + delta(peak, m_base.resident) +
                    " peak_committed=" + delta(peak_committed, m_base.committed) +
                    " held_resident=" + delta(now.resident, m_base.resident) +
                    " held_committed=" + delta(now.committed, m_base.committed));
        restart();
    }

    // Starts a window from now: after the server's start, so that what the
    // server itself holds (its threads' stacks, its receive buffer) is not
    // counted for the messages.
    void restart()
    {
        m_messages = 0;
        m_bytes = 0;
        m_first = m_last = 0;
        reset_peak_resident();
        m_sampler.take_peak();
        m_base = memory_now();
        m_cpu = process_cpu_ns();
        m_sampler_cpu = m_sampler.own_cpu_ns();
    }

private:
    committed_sampler m_sampler;
    memory_counters m_base;
    std::int64_t m_cpu = 0;
    std::int64_t m_sampler_cpu = 0;
    std::uint64_t m_messages = 0;
    std::uint64_t m_bytes = 0;
    std::int64_t m_first = 0;
    std::int64_t m_last = 0;
};

struct library_receiver {
    std::mutex lock;
    std::condition_variable ended;
    int connections_ended = 0;
    bool quit = false;
    receive_window* window = nullptr;
};

std::int32_t VOPIPE_CALL on_delivery(std::uint32_t code, const void* data, std::uint32_t length, const char*,
                                     void* context)
{
    auto* receiver = static_cast<library_receiver*>(context);
    if (code == PIPE_MSG_DATA) {
        std::lock_guard<std::mutex> locked(receiver->lock);
        if (is_quit(data, length))
            receiver->quit = true;
        else
            receiver->window->arrived(length);
    } else if (code == PIPE_MSG_OFFLINE) {
        std::lock_guard<std::mutex> locked(receiver->lock);
        ++receiver->connections_ended;
        receiver->ended.notify_all();
    }
    return 0;
}

// receiver NAME: a server of the library under NAME.
int library_receiver_role(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 1)
        return 2;
    auto receiver = std::make_unique<library_receiver>();
    receive_window window;
    receiver->window = &window;
    if (InitPipeServer(arguments[0].c_str(), on_delivery, receiver.get()) != PIPE_SUCCESS)
        return 3;
    {
        std::lock_guard<std::mutex> locked(receiver->lock);
        window.restart();
    }
    report_line("ready");
    int reported = 0;
    for (;;) {
        std::unique_lock<std::mutex> locked(receiver->lock);
        receiver->ended.wait(locked, [&] { return receiver->connections_ended > reported; });
        reported = receiver->connections_ended;
        if (receiver->quit)
            break;
        locked.unlock();
        sleep_ms(settle_ms);
        locked.lock();
        window.report();
    }
    ClosePipeServer(arguments[0].c_str());
    return 0;
}

// raw-receiver NAME: the same over the system's own pipe.
int raw_receiver_role(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 1)
        return 2;
    raw::server server;
    if (!server.listen(arguments[0]))
        return 3;
    report_line("ready");
    receive_window window;
    return raw::receive_until_quit(
        server, [&](std::uint32_t length) { window.arrived(length); },
        [&] {
            sleep_ms(settle_ms);
            window.report();
        });
}

BENCH_ROLE("receiver", library_receiver_role);
BENCH_ROLE("raw-receiver", raw_receiver_role);

}  // namespace
}  // namespace bench
