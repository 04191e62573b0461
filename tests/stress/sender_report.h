// What a sender writes down, one line per event, and what the server side
// reads back to join with the deliveries:
//   send <sequence> <server> <mode> <size> <status>
//   open <server> <attempts> <status>
//   close <server> <status>
// Mode is one-shot, kept (through a kept handle) or unopened (meant for a
// kept handle whose open never succeeded: not sent, counted as failed with
// the open's status).
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vo::stress {

enum class send_mode { one_shot, kept, unopened };

struct send_record {
    std::uint32_t sequence = 0;
    std::uint32_t server = 0;
    send_mode mode = send_mode::one_shot;
    std::uint32_t size = 0;
    std::uint32_t status = 0;
};

struct open_record {
    std::uint32_t server = 0;
    std::uint32_t attempts = 0;
    std::uint32_t status = 0;
};

struct close_record {
    std::uint32_t server = 0;
    std::uint32_t status = 0;
};

struct sender_report {
    std::vector<send_record> sends;
    std::vector<open_record> opens;
    std::vector<close_record> closes;
};

const char* mode_name(send_mode mode);

// Writes each line as it happens, so that a sender that dies leaves what it
// did so far.
class report_writer {
public:
    explicit report_writer(const std::string& path) : m_out(path) {}
    bool good() const { return m_out.good(); }

    void sent(const send_record& record);
    void opened(const open_record& record);
    void closed(const close_record& record);

private:
    std::ofstream m_out;
};

// The report at `path`; nothing when it cannot be read or has a line that
// is not one of the three kinds.
std::optional<sender_report> read_report(const std::string& path);

}  // namespace vo::stress
