/*
 * Records each pipe callback as a delivery that tests can wait for and filter by message code. The
 * callback finds its log through the context pointer, which must therefore be a live delivery_log
 * while the server can call.
 */
#include "support/delivery_log.h"

namespace vo::test {

std::int32_t VOPIPE_CALL delivery_log::callback(std::uint32_t dwMsgCode, const void* lpData, std::uint32_t dwLen,
                                                const char* lpszPipe, void* lpParam)
{
    auto* log = static_cast<delivery_log*>(lpParam);
    delivery happened;
    happened.code = dwMsgCode;
    // Without data the bytes stay empty, whatever length was given.
    if (lpData != nullptr)
        happened.bytes.assign(static_cast<const char*>(lpData), dwLen);
    happened.name = lpszPipe != nullptr ? lpszPipe : "";
    happened.context = lpParam;
    happened.thread = std::this_thread::get_id();
    // Stored before the hook runs, so a waiting test may see the delivery before on_delivery has
    // finished.
    log->m_deliveries.add(happened);
    if (log->on_delivery)
        log->on_delivery(happened);
    return 0;
}

std::vector<delivery_log::delivery> delivery_log::wait_for_code(std::uint32_t code, std::size_t count, int timeout_ms)
{
    return m_deliveries.wait_until(
        [&](const std::vector<delivery>& all) { return of_code(all, code).size() >= count; }, timeout_ms);
}

std::uint32_t notice_error(const delivery_log::delivery& notice)
{
    // A notice of another size gives 0xFFFFFFFF. Otherwise bytes 58 to 61 are read lowest first:
    // 05 00 00 00 gives 5.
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
