#include "transport/message_delivery.h"

#include "common/little_endian.h"
#include "registry/process_exit.h"
#include "transport/callback_scope.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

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


// The task that carries a delivery, made in the delivery's own region. It
// lives in what its record releases, so it hands the record out of the
// region before it ends itself.
class delivery_task final : public vo::threads::detail::task_object {
public:
    explicit delivery_task(const CPipe::CPipeMsgRecver& record) : payload(record) {}
    void run() override { payload.call(); }
    void discard() override
    {
        const CPipe::CPipeMsgRecver outside(payload);
        this->~delivery_task();
    }  // `outside` releases the region, then the admission

    CPipe::CPipeMsgRecver payload;
};

constexpr std::size_t task_room = sizeof(delivery_task) + alignof(delivery_task) - 1;

// The region ends at its guard page and begins wherever its size puts it, so
// the task goes at the aligned place nearest below the name.
void* task_place(const char* name)
{
    const auto below_name = reinterpret_cast<std::uintptr_t>(name) - sizeof(delivery_task);
    return reinterpret_cast<void*>(below_name & ~(std::uintptr_t{alignof(delivery_task)} - 1));
}

// The region: room for the task, the name with its NUL, then the bytes,
// flush against the guard page. Null when it cannot be had, or when its size
// would not fit.
std::uint8_t* name_and_room(const std::string& name, std::uint32_t room)
{
    if (name.size() >= SIZE_MAX - 1 - task_room - room)
        return nullptr;
    const std::size_t size = task_room + name.size() + 1 + std::size_t{room};
    auto* const region = static_cast<std::uint8_t*>(vo::memory::guarded_allocate_nothrow(size));
    if (region != nullptr)
        std::memcpy(region + task_room, name.c_str(), name.size() + 1);
    return region;
}

}  // namespace

CPipe::CPipeMsgRecver::CPipeMsgRecver(std::uint32_t dwMsgCode, PFN_PIPE_CALLBACK lpfnCallBackFunc, void* lpParam,
                                      const std::string& strPipeName, std::uint32_t room) noexcept
    : m_lpfnCallBackFunc(lpfnCallBackFunc), m_lpParam(lpParam), m_dwMsgCode(dwMsgCode)
{
    m_pRegion = name_and_room(strPipeName, room);
    if (m_pRegion != nullptr && room > 0) {
        m_pData = m_pRegion + task_room + strPipeName.size() + 1;
        m_dwDataLen = room;
    }
}

CPipe::CPipeMsgRecver::CPipeMsgRecver(std::uint32_t dwMsgCode, PFN_PIPE_CALLBACK lpfnCallBackFunc, void* lpParam,
                                      const void* data, std::uint32_t length, const std::string& strPipeName)
    : CPipeMsgRecver(dwMsgCode, lpfnCallBackFunc, lpParam, strPipeName, length)
{
    if (m_pRegion == nullptr && length > 0)
        m_pRegion = name_and_room(strPipeName, 0);
    if (m_pRegion == nullptr)
        throw std::bad_alloc();
    if (m_pData != nullptr)
        std::memcpy(m_pData, data, length);
}

CPipe::CPipeMsgRecver::CPipeMsgRecver(std::uint32_t dwMsgCode, PFN_PIPE_CALLBACK lpfnCallBackFunc, void* lpParam,
                                      vo::memory::guarded_bytes&& message, std::uint32_t length,
                                      const std::string& strPipeName)
    : CPipeMsgRecver(dwMsgCode, lpfnCallBackFunc, lpParam, strPipeName, 0)
{
    if (m_pRegion == nullptr)
        throw std::bad_alloc();
    // Taken over only once the name is copied, so that a failed copy leaves
    // the message with the caller.
    if (message != nullptr) {
        m_pAssembled = message.release();
        m_pData = m_pAssembled;
        m_dwDataLen = length;
    }
}

CPipe::CPipeMsgRecver::CPipeMsgRecver(const CPipeMsgRecver& other)
    : m_lpfnCallBackFunc(other.m_lpfnCallBackFunc), m_lpParam(other.m_lpParam), m_dwMsgCode(other.m_dwMsgCode)
{
    take_over(other);
}

void CPipe::CPipeMsgRecver::take_over(const CPipeMsgRecver& other)
{
    m_pRegion = other.m_pRegion;
    m_pAssembled = other.m_pAssembled;
    m_pData = other.m_pData;
    m_dwDataLen = other.m_dwDataLen;
    m_pBound = other.m_pBound;
    m_dwAdmittedLen = other.m_dwAdmittedLen;
    other.m_pRegion = nullptr;
    other.m_pAssembled = nullptr;
    other.m_pData = nullptr;
    other.m_dwDataLen = 0;
    other.m_pBound = nullptr;
}

vo::threads::detail::task_object* CPipe::CPipeMsgRecver::hand_to_task()
{
    if (m_pRegion == nullptr)
        return nullptr;
    return new (task_place(name())) delivery_task(*this);
}

void CPipe::CPipeMsgRecver::take_back(vo::threads::detail::task_object* task)
{
    auto* const made = static_cast<delivery_task*>(task);
    take_over(made->payload);
    made->~delivery_task();
}

const char* CPipe::CPipeMsgRecver::name() const { return reinterpret_cast<const char*>(m_pRegion + task_room); }

CPipe::CPipeMsgRecver::~CPipeMsgRecver() { release(); }

void CPipe::CPipeMsgRecver::hold_admission(vo::delivery_bound* bound, std::uint32_t bytes)
{
    m_pBound = bound;
    m_dwAdmittedLen = bytes;
}

void CPipe::CPipeMsgRecver::release()
{
    release_memory();
    if (m_pBound != nullptr)
        m_pBound->release(m_dwAdmittedLen);
    m_pBound = nullptr;
}

void CPipe::CPipeMsgRecver::release_memory()
{
    vo::memory::guarded_release(m_pAssembled);
    vo::memory::guarded_release(m_pRegion);
    m_pAssembled = nullptr;
    m_pRegion = nullptr;
    m_pData = nullptr;
    m_dwDataLen = 0;
}

void CPipe::CPipeMsgRecver::call() const
{
    // Once the process is ending, what the callback would reach may be gone.
    if (m_lpfnCallBackFunc != nullptr && m_pRegion != nullptr && !vo::process_exiting()) {
        const counted_callback counted(m_pBound);
        const vo::callback_scope running;
        m_lpfnCallBackFunc(m_dwMsgCode, m_pData, m_dwDataLen, name(), m_lpParam);
    }
}

void CPipe::CPipeMsgRecver::operator()()
{
    call();
    // The admission goes with the record, which its task destroys right
    // after this call, once its worker counts itself on its way back to the
    // pool's queue: the delivery that the release lets in waits for it.
    release_memory();
}
