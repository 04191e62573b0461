// The commands of the tool. Each returns the process's exit code on success
// and throws std::runtime_error with one line for the user on failure.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace vo::tool {

struct listen_options {
    std::string name;
    std::uint64_t count = std::numeric_limits<std::uint64_t>::max();  // DATA deliveries before stopping
    bool hex = false;
    bool quiet = false;
};

struct send_options {
    std::string name;
    // Exactly one of the three.
    std::optional<std::string> text;
    std::optional<std::string> file;
    std::optional<std::uint32_t> pattern_length;
    bool handle = false;  // through a kept handle rather than one-shot
    std::uint32_t repeat = 1;
};

int run_listen(const listen_options& options);
int run_send(const send_options& options);
int run_demo();

}  // namespace vo::tool
