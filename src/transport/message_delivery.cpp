#include "transport/message_delivery.h"

#include "common/little_endian.h"
#include "registry/process_exit.h"
#include "transport/callback_scope.h"

#include <cstddef>
#include <cstring>

namespace vo {

PIPE_OFFLINE_INFO make_offline_info(const std::string& name, std::uint32_t error)
{
    PIPE_OFFLINE_INFO notice;
    std::memset(&notice, 0, sizeof notice);
    if (name.size() < sizeof notice.szPipeName)
        std::memcpy(notice.szPipeName, name.c_str(), name.size() + 1);
    vo::put_le32(reinterpret_cast<std::uint8_t*>(&notice) + offsetof(PIPE_OFFLINE_INFO, dwError), error);
    return notice;
}

}  // namespace vo

namespace {

// Tells the delivery bound, if any, that a callback runs, for its scope.
class counted_callback {
public:
    explicit counted_callback(vo::delivery_bound* bound) : m_bound(bound)
    {
        if (m_bound != nullptr)
            m_bound->callback_began();
    }
    ~counted_callback()
    {
        if (m_bound != nullptr)
            m_bound->callback_returned();
    }
    counted_callback(const counted_callback&) = delete;
    counted_callback& operator=(const counted_callback&) = delete;

private:
    vo::delivery_bound* m_bound;
};

}  // namespace

CPipe::CPipeMsgRecver::CPipeMsgRecver(std::uint32_t dwMsgCode, PFN_PIPE_CALLBACK lpfnCallBackFunc, void* lpParam,
                                      const void* data, std::uint32_t length, const std::string& strPipeName)
    : CPipeMsgRecver(dwMsgCode, lpfnCallBackFunc, lpParam, vo::memory::guarded_copy(data, length), length,
                     strPipeName)
{
}

CPipe::CPipeMsgRecver::CPipeMsgRecver(std::uint32_t dwMsgCode, PFN_PIPE_CALLBACK lpfnCallBackFunc, void* lpParam,
                                      vo::memory::guarded_bytes&& message, std::uint32_t length,
                                      const std::string& strPipeName, vo::delivery_bound* bound)
    : m_lpfnCallBackFunc(lpfnCallBackFunc),
      m_lpParam(lpParam),
      m_dwDataLen(message != nullptr ? length : 0),
      m_pData(nullptr),
      m_pBound(nullptr),
      m_dwAdmittedLen(length),
      m_strPipeName(strPipeName),
      m_dwMsgCode(dwMsgCode)
{
    // Taken over only once the name is copied, so that a failed copy
    // releases the message with `message`, and the admission with the caller.
    m_pData = message.release();
    m_pBound = bound;
}

CPipe::CPipeMsgRecver::CPipeMsgRecver(const CPipeMsgRecver& other)
    : m_lpfnCallBackFunc(other.m_lpfnCallBackFunc),
      m_lpParam(other.m_lpParam),
      m_dwDataLen(other.m_dwDataLen),
      m_pData(nullptr),
      m_pBound(nullptr),
      m_dwAdmittedLen(other.m_dwAdmittedLen),
      m_strPipeName(other.m_strPipeName),
      m_dwMsgCode(other.m_dwMsgCode)
{
    // Taken over only once the name is copied, so that a failed copy leaves
    // the message with the record.
    m_pData = other.m_pData;
    other.m_pData = nullptr;
    other.m_dwDataLen = 0;
    m_pBound = other.m_pBound;
    other.m_pBound = nullptr;
}

CPipe::CPipeMsgRecver::~CPipeMsgRecver() { release(); }

vo::memory::guarded_bytes CPipe::CPipeMsgRecver::take_back()
{
    vo::memory::guarded_bytes message(m_pData);
    m_pData = nullptr;
    m_dwDataLen = 0;
    m_pBound = nullptr;
    return message;
}

void CPipe::CPipeMsgRecver::release()
{
    vo::memory::guarded_release(m_pData);
    m_pData = nullptr;
    if (m_pBound != nullptr)
        m_pBound->release(m_dwAdmittedLen);
    m_pBound = nullptr;
}

void CPipe::CPipeMsgRecver::operator()()
{
    // Once the process is ending, what the callback would reach may be gone.
    if (m_lpfnCallBackFunc != nullptr && !vo::process_exiting()) {
        const counted_callback counted(m_pBound);
        const vo::callback_scope running;
        m_lpfnCallBackFunc(m_dwMsgCode, m_pData, m_dwDataLen, m_strPipeName.c_str(), m_lpParam);
    }
    release();
}
