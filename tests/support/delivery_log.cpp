#include "support/delivery_log.h"

#include "support/sequence.h"

#include <chrono>

namespace vo::test {

std::int32_t VOPIPE_CALL delivery_log::callback(std::uint32_t dwMsgCode, const void* lpData, std::uint32_t dwLen,
                                                const char* lpszPipe, void* lpParam)
{
    auto* log = static_cast<delivery_log*>(lpParam);
    delivery happened;
    happened.code = dwMsgCode;
    happened.data_was_null = lpData == nullptr;
    if (lpData != nullptr)
        happened.bytes.assign(static_cast<const char*>(lpData), dwLen);
    happened.name = lpszPipe != nullptr ? lpszPipe : "";
    happened.context = lpParam;
    happened.thread = std::this_thread::get_id();
    {
        std::lock_guard lock(log->m_mutex);
        happened.sequence = next_sequence();
        log->m_deliveries.push_back(happened);
    }
    log->m_recorded.notify_all();
    if (log->on_delivery)
        log->on_delivery(happened);
    return 0;
}

std::vector<delivery_log::delivery> delivery_log::wait_for(std::size_t count, int timeout_ms)
{
    std::unique_lock lock(m_mutex);
    m_recorded.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return m_deliveries.size() >= count; });
    return m_deliveries;
}

std::vector<delivery_log::delivery> delivery_log::deliveries()
{
    std::lock_guard lock(m_mutex);
    return m_deliveries;
}

std::uint32_t notice_error(const delivery_log::delivery& notice)
{
    if (notice.bytes.size() != sizeof(PIPE_OFFLINE_INFO))
        return 0xFFFFFFFF;
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(notice.bytes[58 + i]);
    return value;
}

std::vector<delivery_log::delivery> of_code(const std::vector<delivery_log::delivery>& all, std::uint32_t code)
{
    std::vector<delivery_log::delivery> matching;
    for (const auto& one : all)
        if (one.code == code)
            matching.push_back(one);
    return matching;
}

}  // namespace vo::test
