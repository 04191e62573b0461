// The library's exported functions. Each tests its name pointer and calls the
// registry with a view of the caller's name: the registry copies a name only
// into what it keeps (a server, a handle), so a one-shot send and a failed
// open need no memory for it. An allocation that fails on the way comes back
// as PIPE_ERR_NO_MEMORY, and no exception of any kind ever reaches the host
// (api/export_boundary.h).
#include <VoPipe.h>

#include "api/export_boundary.h"
#include "common/os_error.h"
#include "registry/pipe_manager.h"

#include <string_view>

namespace {

template <class Operation>
std::uint32_t call_registry(const char* lpszPipe, Operation operation)
{
    if (lpszPipe == nullptr)
        return vo::os_error::invalid_parameter;
    return vo::status_of([&] { return operation(std::string_view(lpszPipe)); });
}

}  // namespace

uint32_t VOPIPE_CALL InitPipeServer(const char* lpszPipe, PFN_PIPE_CALLBACK lpfnCallBackFunc, void* lpParam)
{
    return call_registry(lpszPipe, [&](std::string_view name) {
        return g_PipeManager.InitPipeServer(name, lpfnCallBackFunc, lpParam);
    });
}

uint32_t VOPIPE_CALL ClosePipeServer(const char* lpszPipe)
{
    return call_registry(lpszPipe, [](std::string_view name) { return g_PipeManager.ClosePipeServer(name); });
}

uint32_t VOPIPE_CALL SendPipeMsg(const char* lpszPipe, const void* lpData, uint32_t dwLen, int32_t bUseHandle)
{
    return call_registry(lpszPipe, [&](std::string_view name) {
        return g_PipeManager.SendPipeMsg(name, lpData, dwLen, bUseHandle);
    });
}

uint32_t VOPIPE_CALL OpenPipe(const char* lpszPipe)
{
    return call_registry(lpszPipe, [](std::string_view name) { return g_PipeManager.OpenPipe(name); });
}

uint32_t VOPIPE_CALL ClosePipeHandle(const char* lpszPipe)
{
    return call_registry(lpszPipe, [](std::string_view name) { return g_PipeManager.ClosePipeHandle(name); });
}

// The table's size is sizeof(PIPE_COMM_API): 24 bytes with 32-bit pointers,
// more where pointers are wider. A null table is refused like a bad argument.
uint32_t VOPIPE_CALL VoPipeGetCommAPI(PIPE_COMM_API* pApi)
{
    if (pApi == nullptr)
        return vo::os_error::invalid_parameter;
    if (pApi->cbSize != sizeof(PIPE_COMM_API))
        return PIPE_ERR_API_SIZE;
    pApi->pfnInitPipeServer = InitPipeServer;
    pApi->pfnSendPipeMsg = SendPipeMsg;
    pApi->pfnClosePipeServer = ClosePipeServer;
    pApi->pfnOpenPipe = OpenPipe;
    pApi->pfnClosePipeHandle = ClosePipeHandle;
    return 0;
}
