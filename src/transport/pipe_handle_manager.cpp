#include "transport/pipe_handle_manager.h"

#include "common/os_error.h"
#include "common/pipe_constants.h"
#include "common/status_codes.h"
#include "common/trace.h"
#include "threads/auto_locker.h"
#include "transport/pipe_ends.h"

CPipeHandleManager::CPipeHandleManager() : m_hPipe(vo::platform::invalid_handle)
{
    vo::platform::initialize_critical_section(m_cs);
}

CPipeHandleManager::~CPipeHandleManager()
{
    ClosePipe();
    vo::platform::delete_critical_section(m_cs);
}

std::uint32_t CPipeHandleManager::OpenPipe(const std::string& strPipe)
{
    TraceMsg("CPipeHandleManager::OpenPipe strPipe = %s\n", strPipe.c_str());
    if (strPipe.empty())
        return vo::os_error::invalid_parameter;
    // Copied first: if the copy cannot be made, nothing has been opened.
    std::string name = strPipe;
    if (is_open()) {
        // The server sees this connection break, not end.
        vo::platform::close_handle(m_hPipe);
        m_hPipe = vo::platform::invalid_handle;
    }
    m_hPipe = VoOpenPipe(strPipe.c_str());
    if (!is_open())
        return vo::platform::last_error();
    if (m_strPipeName != name)
        m_strPipeName.swap(name);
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
    TraceMsg("CPipeHandleManager::ClosePipe strPipe = %s\n", m_strPipeName.c_str());
    if (!is_open())
        return;
    {
        auto_locker lock(&m_cs);
        vo::write_signal(m_hPipe, vo::PIPE_CLOSE_SIGNAL, sizeof vo::PIPE_CLOSE_SIGNAL);
    }
    vo::platform::close_handle(m_hPipe);
    m_hPipe = vo::platform::invalid_handle;
}
