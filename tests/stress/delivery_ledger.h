// The servers' side of the stress run: one callback for all servers, which
// checks each message as it arrives and keeps only what identifies it, so
// that thousands of messages of up to a few megabytes cost little memory.
#pragma once

#include <VoPipe.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vo::stress {

struct delivered_message {
    std::uint32_t server = 0;
    std::uint32_t length = 0;
    std::string key;      // the first bytes (stress_message.h)
    bool intact = false;  // message_intact() held
};

struct ledger_snapshot {
    std::vector<delivered_message> messages;
    std::map<std::uint32_t, std::uint64_t> notices_by_error;  // PIPE_MSG_OFFLINE, by dwError
    std::uint64_t malformed_notices = 0;  // not 62 bytes, another name, reserved bytes set
    std::uint64_t wrong_calls = 0;        // another pipe name, or an unknown code
};

class delivery_ledger {
public:
    explicit delivery_ledger(std::uint64_t seed) : m_seed(seed) {}
    delivery_ledger(const delivery_ledger&) = delete;
    delivery_ledger& operator=(const delivery_ledger&) = delete;

    // The callback and the context value to give InitPipeServer for server
    // `index` of name `name`.
    static std::int32_t VOPIPE_CALL callback(std::uint32_t code, const void* data, std::uint32_t length,
                                             const char* pipe, void* context);
    void* context_for(std::uint32_t index, const std::string& name);

    // Waits until `messages` messages and `close_notices` notices with
    // dwError 0 have been recorded, at most `timeout_ms`; true if they have.
    bool wait_for(std::size_t messages, std::uint64_t close_notices, int timeout_ms);

    ledger_snapshot snapshot();

private:
    struct server_entry {
        delivery_ledger* ledger;
        std::uint32_t index;
        std::string name;
    };

    void record_message(const server_entry& server, const unsigned char* data, std::uint32_t length);
    void record_notice(const server_entry& server, const unsigned char* data, std::uint32_t length);
    void record_wrong_call();

    const std::uint64_t m_seed;
    std::vector<std::unique_ptr<server_entry>> m_servers;
    std::mutex m_mutex;
    std::condition_variable m_recorded;
    ledger_snapshot m_seen;
};

}  // namespace vo::stress
