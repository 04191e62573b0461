#include "registry/pipe_manager.h"

#include "common/os_error.h"
#include "common/status_codes.h"
#include "common/trace.h"
#include "registry/process_exit.h"
#include "threads/auto_locker.h"
#include "transport/callback_scope.h"
#include "transport/pipe.h"
#include "transport/pipe_handle_manager.h"

#include <algorithm>
#include <memory>
#include <new>

namespace {

// A handle's connection is lost when its write finds the pipe being closed
// (232) or not connected any more (233: its server disconnected the instance),
// or when the handle is not open at all.
bool connection_lost(std::uint32_t status)
{
    return status == vo::os_error::no_data || status == vo::os_error::pipe_not_connected ||
           vo::status_kind(status) == vo::status_kind(PIPE_ERR_HANDLE_NOT_OPEN);
}

}  // namespace

CPipeManager::CPipeManager()
{
    vo::platform::initialize_critical_section(m_csHandleList);
    vo::platform::initialize_critical_section(m_csPipeServerList);
}

CPipeManager::~CPipeManager()
{
    TraceMsg("CPipeManager::~CPipeManager() entry\n");
    // At process exit on Win32 the servers' threads are gone and may have
    // died holding any of the library's locks; the system closes every pipe
    // end of the process, which peers see as their connection's end.
    if (!vo::process_exiting()) {
        destroy_servers();
        close_handles();
    }
    TraceMsg("CPipeManager::~CPipeManager() end\n");
    vo::platform::delete_critical_section(m_csPipeServerList);
    vo::platform::delete_critical_section(m_csHandleList);
}

void CPipeManager::destroy_servers()
{
    auto_locker lock(&m_csPipeServerList);
    TraceMsg("CPipeManager::~CPipeManager() m_PipeServerList.size() = %d\n",
             static_cast<int>(m_PipeServerList.size()));
    while (!m_PipeServerList.empty()) {
        delete m_PipeServerList.front();
        m_PipeServerList.pop_front();
    }
}

void CPipeManager::close_handles()
{
    auto_locker lock(&m_csHandleList);
    TraceMsg("CPipeManager::~CPipeManager() m_HandleList.size() = %d\n", static_cast<int>(m_HandleList.size()));
    while (!m_HandleList.empty()) {
        delete m_HandleList.front();
        m_HandleList.pop_front();
    }
}

std::uint32_t CPipeManager::InitPipeServer(const std::string& strPipe, PFN_PIPE_CALLBACK lpfnCallBackFunc,
                                           void* lpParam)
{
    if (strPipe.empty() || lpfnCallBackFunc == nullptr)
        return vo::os_error::invalid_parameter;
    // A server is destroyed while the list's lock is held, and its teardown
    // waits for its callbacks: a callback that waited for that lock would
    // wait for itself.
    if (vo::inside_callback())
        return PIPE_ERR_POSSIBLE_DEADLOCK;
    // Until it is in the list, the new server is destroyed on every way out.
    std::unique_ptr<CPipe> server(new (std::nothrow) CPipe);
    if (server == nullptr)
        return PIPE_ERR_NO_MEMORY;
    if (const std::uint32_t started = server->InitPipeServer(strPipe, lpfnCallBackFunc, lpParam); started != 0)
        return started;
    auto_locker lock(&m_csPipeServerList);
    m_PipeServerList.push_back(server.get());
    server.release();
    return 0;
}

std::uint32_t CPipeManager::ClosePipeServer(const std::string& strPipe)
{
    if (strPipe.empty())
        return vo::os_error::invalid_parameter;
    // The teardown waits for the server's callbacks, the caller's own among
    // them if it is one.
    if (vo::inside_callback())
        return PIPE_ERR_POSSIBLE_DEADLOCK;
    auto_locker lock(&m_csPipeServerList);
    const auto found = std::find_if(m_PipeServerList.begin(), m_PipeServerList.end(),
                                    [&](const CPipe* server) { return server->name() == strPipe; });
    if (found == m_PipeServerList.end())
        return PIPE_ERR_SERVER_NOT_FOUND;
    CPipe* server = *found;
    m_PipeServerList.erase(found);
    delete server;
    return 0;
}

std::list<CPipeHandleManager*>::iterator CPipeManager::find_handle(const std::string& strPipe)
{
    return std::find_if(m_HandleList.begin(), m_HandleList.end(),
                        [&](const CPipeHandleManager* handle) { return handle->name() == strPipe; });
}

std::uint32_t CPipeManager::SendPipeMsg(const std::string& strPipe, const void* lpData, std::uint32_t dwLen,
                                        std::int32_t bUseHandle)
{
    if (bUseHandle == 0)
        return CPipe::SendMsg(strPipe, lpData, dwLen, false);

    auto_locker lock(&m_csHandleList);
    const auto found = find_handle(strPipe);
    if (found == m_HandleList.end())
        return PIPE_ERR_SEND_NO_HANDLE;
    CPipeHandleManager* handle = *found;
    const std::uint32_t status = handle->SendMsg(lpData, dwLen);
    if (!connection_lost(status))
        return status;
    if (const std::uint32_t reopened = handle->OpenPipe(strPipe); reopened != 0)
        return reopened;
    return handle->SendMsg(lpData, dwLen);
}

std::uint32_t CPipeManager::OpenPipe(const std::string& strPipe)
{
    if (strPipe.empty())
        return vo::os_error::invalid_parameter;
    // Until it is in the list, the new handle is destroyed on every way out,
    // which closes a connection it has opened with the close signal.
    std::unique_ptr<CPipeHandleManager> handle(new (std::nothrow) CPipeHandleManager);
    if (handle == nullptr)
        return PIPE_ERR_NO_MEMORY;
    if (const std::uint32_t opened = handle->OpenPipe(strPipe); opened != 0)
        return opened;
    auto_locker lock(&m_csHandleList);
    m_HandleList.push_back(handle.get());
    handle.release();
    return 0;
}

std::uint32_t CPipeManager::ClosePipeHandle(const std::string& strPipe)
{
    if (strPipe.empty())
        return vo::os_error::invalid_parameter;
    auto_locker lock(&m_csHandleList);
    const auto found = find_handle(strPipe);
    if (found == m_HandleList.end())
        return PIPE_ERR_CLOSE_NO_HANDLE;
    CPipeHandleManager* handle = *found;
    m_HandleList.erase(found);
    delete handle;
    return 0;
}
