// The server callback of `listen` and `demo`: one line per delivery, counted.
#pragma once

#include <VoPipe.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <span>

namespace vopipe_tool {

enum class PreviewStyle { text, hex };

struct DeliveryCounts {
    std::uint64_t data = 0;
    std::uint64_t offline = 0;
    std::uint64_t total() const { return data + offline; }
};

class DeliveryPrinter {
public:
    struct Options {
        PreviewStyle style = PreviewStyle::text;
        bool quiet = false;                                         // count, print nothing
        std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();  // deliveries taken in
    };

    explicit DeliveryPrinter(Options options) : options_(options) {}

    // Given to InitPipeServer with the printer as its context value. It runs
    // on the server's pool threads, several at once.
    static int32_t VOPIPE_CALL callback(uint32_t message_code, const void* data, uint32_t length,
                                        const char* pipe_name, void* printer) noexcept;

    // Waits until `count` deliveries have been taken in or `deadline` has
    // come; true in the first case.
    bool wait_for(std::uint64_t count, std::chrono::steady_clock::time_point deadline);

    DeliveryCounts counts();

private:
    void take(uint32_t message_code, std::span<const unsigned char> bytes);

    const Options options_;
    std::mutex lock_;
    std::condition_variable taken_;
    DeliveryCounts counts_;
};

}  // namespace vopipe_tool
