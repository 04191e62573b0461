/*
 * Starts a receiving child process, collects its reports and ends it by message. The constructor
 * waits for the child's "ready" line, which it prints only once its server exists, so a sender may
 * connect as soon as ready() is true. Each later connection that ends yields one report line,
 * except the one that carries the quit text.
 */
#include "receiver_report.h"

#include "bench_run.h"
#include "raw_transport.h"

#include <VoPipe.h>

namespace bench {

receiver_process::receiver_process(bool raw, std::string name) : m_raw(raw), m_name(std::move(name))
{
    m_child = std::make_unique<child_process>(raw ? "raw-receiver" : "receiver", std::vector<std::string>{m_name});
    m_ready = m_child->started() && m_child->wait_for("ready", child_start_ms).has_value();
}

receiver_process::~receiver_process()
{
    // A child that never got ready has no known server to tell, so it is only waited for.
    if (m_ready) {
        if (m_raw) {
            // Its scope ends before the wait below, and that closes the connection: the raw
            // receiver acts on the quit text only after its reads fail.
            raw::client client;
            std::uint32_t error = 0;
            if (client.connect(m_name, error))
                client.write_message(quit_text, quit_length);
        } else {
            SendPipeMsg(m_name.c_str(), quit_text, quit_length, 0);
        }
    }
    m_child->wait(report_ms);
}

std::optional<receiver_report> receiver_process::next_report()
{
    const auto line = m_child->wait_for("report", report_ms);
    if (!line)
        return std::nullopt;
    const fields words = parse_fields(*line);
    receiver_report report;
    report.messages = static_cast<std::uint64_t>(field_number(words, "data", 0));
    report.bytes = static_cast<std::uint64_t>(field_number(words, "bytes", 0));
    report.first = static_cast<std::int64_t>(field_number(words, "first", 0));
    report.last = static_cast<std::int64_t>(field_number(words, "last", 0));
    report.cpu_ns = field_number(words, "cpu_ns", 0);
    report.peak_resident = field_number(words, "peak_resident", 0);
    report.peak_committed = field_number(words, "peak_committed", 0);
    report.held_resident = field_number(words, "held_resident", 0);
    report.held_committed = field_number(words, "held_committed", 0);
    return report;
}

}  // namespace bench
