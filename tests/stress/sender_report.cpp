/*
 * Turns a sender's events into lines of words parted by spaces, and such lines back into three
 * lists, each in file order. The writing methods and read_report must agree on the order of the
 * fields, and both take the word for a mode from mode_name. Reading is all or nothing: one line
 * that does not parse discards the whole report.
 */
#include "stress/sender_report.h"

#include <sstream>

namespace vo::stress {
namespace {

// A new mode must be added here as well as to mode_name, or read_report refuses the lines that
// carry it.
constexpr send_mode all_modes[] = {send_mode::one_shot, send_mode::kept, send_mode::unopened};

std::optional<send_mode> mode_named(const std::string& name)
{
    for (const auto mode : all_modes)
        if (name == mode_name(mode))
            return mode;
    return std::nullopt;
}

}  // namespace

const char* mode_name(send_mode mode)
{
    switch (mode) {
    case send_mode::one_shot:
        return "one-shot";
    case send_mode::kept:
        return "kept";
    case send_mode::unopened:
        return "unopened";
    }
    // Reached only by a value outside the enum; mode_named finds no mode for this word, so such a
    // line would not read back.
    return "?";
}

void report_writer::sent(const send_record& record)
{
    // std::endl flushes, which hands the line to the system before the sender goes on; with '\n'
    // the last lines would be lost if the process died.
    m_out << "send " << record.sequence << ' ' << record.server << ' ' << mode_name(record.mode) << ' '
          << record.size << ' ' << record.status << std::endl;
}

void report_writer::opened(const open_record& record)
{
    m_out << "open " << record.server << ' ' << record.attempts << ' ' << record.status << std::endl;
}

void report_writer::closed(const close_record& record)
{
    m_out << "close " << record.server << ' ' << record.status << std::endl;
}

std::optional<sender_report> read_report(const std::string& path)
{
    std::ifstream in(path);
    // Only a file that does not open ends here; an empty one gives an empty report.
    if (!in)
        return std::nullopt;
    sender_report report;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        // Stays false for an unknown kind and for an empty line, so both are refused below.
        bool complete = false;
        if (kind == "send") {
            send_record record;
            std::string mode;
            complete = static_cast<bool>(words >> record.sequence >> record.server >> mode >> record.size >>
                                         record.status);
            const auto known = mode_named(mode);
            complete = complete && known.has_value();
            if (complete) {
                record.mode = *known;
                report.sends.push_back(record);
            }
        } else if (kind == "open") {
            open_record record;
            complete = static_cast<bool>(words >> record.server >> record.attempts >> record.status);
            if (complete)
                report.opens.push_back(record);
        } else if (kind == "close") {
            close_record record;
            complete = static_cast<bool>(words >> record.server >> record.status);
            if (complete)
                report.closes.push_back(record);
        }
        if (!complete)
            return std::nullopt;
    }
    return report;
}

}  // namespace vo::stress
