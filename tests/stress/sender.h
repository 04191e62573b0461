// The sender processes of the stress run: copies of the stress program that
// run the routine `stress_sender` (support/child_process.h) with a task.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vo::stress {

inline constexpr const char* sender_routine = "stress_sender";

struct sender_task {
    std::uint64_t seed = 0;
    std::uint32_t sender = 0;
    std::uint32_t messages = 0;
    std::uint32_t servers = 1;
    std::string base_name;    // server k is `server_name(base_name, k)`
    std::string report_path;  // where the sender writes its report (sender_report.h)
};

std::string server_name(const std::string& base_name, std::uint32_t index);

// The task as the child's arguments, words without spaces.
std::vector<std::string> sender_arguments(const sender_task& task);

}  // namespace vo::stress
