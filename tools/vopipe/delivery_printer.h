// The server callback of `listen` and `demo`: one line per delivery, counted.
#pragma once

#include <VoPipe.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <span>

namespace vo::tool {

enum class preview_style { text, hex };

struct delivery_counts {
    std::uint64_t data = 0;
    std::uint64_t offline = 0;
    std::uint64_t total() const { return data + offline; }
    // As many of each as `wanted` has, or more.
    bool reached(const delivery_counts& wanted) const { return data >= wanted.data && offline >= wanted.offline; }
};

class delivery_printer {
public:
    struct settings {
        preview_style style = preview_style::text;
        bool quiet = false;                                         // count, print nothing
        std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();  // DATA deliveries taken in
    };

    explicit delivery_printer(settings options) : m_options(options) {}

    // Given to InitPipeServer with the printer as its context value. It runs
    // on the server's pool threads, several at once.
    static int32_t VOPIPE_CALL callback(uint32_t message_code, const void* data, uint32_t length,
                                        const char* pipe_name, void* printer) noexcept;

    // Waits until the counts have reached `wanted` or `deadline` has come;
    // true in the first case.
    bool wait_for(const delivery_counts& wanted, std::chrono::steady_clock::time_point deadline);

    delivery_counts counts();

    // Called just before the owner closes the server: a connection that the
    // close cuts, and the close's own (its exit signal's), end with the
    // error of the cut, which is then said to be the close's, not a fault.
    void close_begins();

private:
    void take(uint32_t message_code, std::span<const unsigned char> bytes);

    const settings m_options;
    std::mutex m_lock;
    std::condition_variable m_taken;
    delivery_counts m_counts;
    bool m_closing = false;
};

}  // namespace vo::tool
