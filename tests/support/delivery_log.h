// Records what a server's callback is given, for tests that start servers
// through the library's exports: give `delivery_log::callback` as the
// callback and the log as the context value.
#pragma once

#include <VoPipe.h>

#include "support/recording.h"

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vo::test {

class delivery_log {
public:
    struct delivery {
        std::uint32_t code = 0;
        std::string bytes;
        std::string name;  // the callback's name argument
        void* context = nullptr;
        std::thread::id thread;
        std::uint64_t sequence = 0;  // the order of recording (support/recording.h)
    };

    delivery_log() = default;
    delivery_log(const delivery_log&) = delete;
    delivery_log& operator=(const delivery_log&) = delete;

    static std::int32_t VOPIPE_CALL callback(std::uint32_t dwMsgCode, const void* lpData, std::uint32_t dwLen,
                                             const char* lpszPipe, void* lpParam);

    // Runs in every callback after the delivery is recorded, on the
    // callback's thread. Set it before the server starts.
    std::function<void(const delivery&)> on_delivery;

    // Waits until `count` deliveries have been recorded, at most
    // `timeout_ms`; gives all recorded so far.
    std::vector<delivery> wait_for(std::size_t count, int timeout_ms = 30000)
    {
        return m_deliveries.wait_for(count, timeout_ms);
    }
    // Waits until `count` deliveries of `code` have been recorded, at most
    // `timeout_ms`; gives all deliveries recorded so far, of every code.
    std::vector<delivery> wait_for_code(std::uint32_t code, std::size_t count, int timeout_ms = 30000);
    std::vector<delivery> deliveries() { return m_deliveries.all(); }

private:
    recording<delivery> m_deliveries;
};

// The notice's dwError, read little-endian from its bytes 58 to 61.
std::uint32_t notice_error(const delivery_log::delivery& notice);

// The deliveries of one code, in the order of recording.
std::vector<delivery_log::delivery> of_code(const std::vector<delivery_log::delivery>& all, std::uint32_t code);

}  // namespace vo::test
