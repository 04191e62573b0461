/*
 * Turns pipe callbacks into records that a test can wait for and read. context_for hands out an
 * entry holding the ledger, index and name, through which the static callback finds its way back
 * to the right ledger. Messages and notices are checked first, then stored under one mutex, and
 * each wakes wait_for. The ledger owns the entries, so it must outlive every server that was given
 * one.
 */
#include "stress/delivery_ledger.h"

#include "stress/stress_message.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>

namespace vo::stress {

std::int32_t VOPIPE_CALL delivery_ledger::callback(std::uint32_t code, const void* data, std::uint32_t length,
                                                   const char* pipe, void* context)
{
    const auto& server = *static_cast<const server_entry*>(context);
    const auto* bytes = static_cast<const unsigned char*>(data);
    // The null test must come before the comparison, as a std::string cannot be compared with a
    // null pointer.
    if (pipe == nullptr || server.name != pipe || bytes == nullptr)
        server.ledger->record_wrong_call();
    else if (code == PIPE_MSG_DATA)
        server.ledger->record_message(server, bytes, length);
    else if (code == PIPE_MSG_OFFLINE)
        server.ledger->record_notice(server, bytes, length);
    else
        server.ledger->record_wrong_call();
    return 0;
}

void* delivery_ledger::context_for(std::uint32_t index, const std::string& name)
{
    // Each entry has its own allocation, so the pointer handed out stays valid when the vector
    // grows.
    m_servers.push_back(std::make_unique<server_entry>(server_entry{this, index, name}));
    return m_servers.back().get();
}

void delivery_ledger::record_message(const server_entry& server, const unsigned char* data, std::uint32_t length)
{
    // Checked outside the lock: the pool may run several deliveries at once.
    const std::size_t key_length = std::min<std::size_t>(length, header_size);
    delivered_message message{server.index, length, std::string(reinterpret_cast<const char*>(data), key_length),
                              message_intact(m_seed, data, length, server.index)};
    {
        std::lock_guard lock(m_mutex);
        m_seen.messages.push_back(std::move(message));
    }
    m_recorded.notify_all();
}

void delivery_ledger::record_notice(const server_entry& server, const unsigned char* data, std::uint32_t length)
{
    PIPE_OFFLINE_INFO notice{};
    // Strictly less, which leaves room for the terminating zero. The copy below runs only when the
    // length matches the structure exactly.
    const bool well_formed = length == sizeof notice && server.name.size() < sizeof notice.szPipeName;
    if (well_formed)
        std::memcpy(&notice, data, sizeof notice);
    // strnlen keeps the read inside the field even if no terminator arrived.
    const bool as_documented =
        well_formed &&
        std::string(notice.szPipeName, strnlen(notice.szPipeName, sizeof notice.szPipeName)) == server.name &&
        std::all_of(std::begin(notice.byReserved), std::end(notice.byReserved), [](std::uint8_t b) { return b == 0; });
    {
        std::lock_guard lock(m_mutex);
        if (as_documented)
            ++m_seen.notices_by_error[std::uint32_t{notice.dwError}];  // a copy: the field is packed
        else
            ++m_seen.malformed_notices;
    }
    m_recorded.notify_all();
}

void delivery_ledger::record_wrong_call()
{
    std::lock_guard lock(m_mutex);
    // Wakes nobody, because wait_for does not look at this count.
    ++m_seen.wrong_calls;
}

bool delivery_ledger::wait_for(std::size_t messages, std::uint64_t close_notices, int timeout_ms)
{
    std::unique_lock lock(m_mutex);
    // The condition is tested under the lock, at once and after each wake, so records made before
    // the call count too. Reading the count for error 0 creates that entry, so a snapshot may show
    // it with 0.
    return m_recorded.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return m_seen.messages.size() >= messages && m_seen.notices_by_error[0] >= close_notices;
    });
}

ledger_snapshot delivery_ledger::snapshot()
{
    // The copy is complete before the lock is released.
    std::lock_guard lock(m_mutex);
    return m_seen;
}

}  // namespace vo::stress
