#include "transport/pipe_handle_manager.h"

#include "common/os_error.h"
#include "common/pipe_constants.h"
#include "common/status_codes.h"
#include "common/trace.h"
#include "threads/auto_locker.h"
#include "transport/pipe_ends.h"

#include <new>

namespace {

// What a client end says before it goes, so that its server sees the
// connection end rather than break.
void close_with_signal(vo::platform::handle pipe)
{
    vo::write_signal(pipe, vo::PIPE_CLOSE_SIGNAL, sizeof vo::PIPE_CLOSE_SIGNAL);
    vo::platform::close_handle(pipe);
}

}  // namespace

std::uint32_t CPipeHandleManager::open(std::string_view strPipe, std::shared_ptr<CPipeHandleManager>& opened)
{
    TraceMsg("CPipeHandleManager::OpenPipe strPipe = %.*s\n", static_cast<int>(strPipe.size()), strPipe.data());
    const vo::platform::handle pipe = VoOpenPipe(strPipe);
    if (!vo::platform::is_valid(pipe))
        return vo::platform::last_error();
    try {
        opened = std::make_shared<CPipeHandleManager>(strPipe, pipe);
        return vo::os_error::success;
    } catch (const std::bad_alloc&) {
        close_with_signal(pipe);
        return PIPE_ERR_NO_MEMORY;
    }
}

CPipeHandleManager::CPipeHandleManager(std::string_view strPipe, vo::platform::handle pipe)
    : m_hPipe(pipe), m_NameLength(strPipe.copy(m_szPipeName, vo::PIPE_NAME_MAX_LENGTH))
{
    m_szPipeName[m_NameLength] = '\0';
    vo::platform::initialize_critical_section(m_cs);
}

CPipeHandleManager::~CPipeHandleManager()
{
    ClosePipe();
    vo::platform::delete_critical_section(m_cs);
}

std::uint32_t CPipeHandleManager::OpenPipe()
{
    TraceMsg("CPipeHandleManager::OpenPipe strPipe = %s\n", m_szPipeName);
    if (is_open()) {
        // The server sees this connection break, not end.
        vo::platform::close_handle(m_hPipe);
        m_hPipe = vo::platform::invalid_handle;
    }
    m_hPipe = VoOpenPipe(name());
    if (!is_open())
        return vo::platform::last_error();
    return vo::os_error::success;
}

std::uint32_t CPipeHandleManager::SendMsg(const void* lpData, std::uint32_t dwLen)
{
    if (lpData == nullptr || dwLen == 0)
        return vo::os_error::invalid_parameter;
    if (!is_open())
        return PIPE_ERR_HANDLE_NOT_OPEN;
    auto_locker lock(&m_cs);
    return VoWritePipe(m_hPipe, lpData, dwLen);
}

void CPipeHandleManager::ClosePipe()
{
    TraceMsg("CPipeHandleManager::ClosePipe strPipe = %s\n", m_szPipeName);
    if (!is_open())
        return;
    auto_locker lock(&m_cs);
    close_with_signal(m_hPipe);
    m_hPipe = vo::platform::invalid_handle;
}
