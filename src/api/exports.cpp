// The library's exported functions. Each tests its name pointer, copies the
// name and calls the registry. An allocation that fails on the way (the copy
// of the name, a list entry) comes back as PIPE_ERR_NO_MEMORY: no exception
// ever reaches the host.
#include <VoPipe.h>

#include "common/os_error.h"
#include "registry/pipe_manager.h"

#include <new>
#include <string>

namespace {

template <class Operation>
std::uint32_t call_registry(const char* lpszPipe, Operation operation)
{
    if (lpszPipe == nullptr)
        return vo::os_error::invalid_parameter;
    try {
        const std::string name(lpszPipe);
        return operation(name);
    } catch (const std::bad_alloc&) {
        return PIPE_ERR_NO_MEMORY;
    }
}

}  // namespace

uint32_t VOPIPE_CALL SendPipeMsg(const char* lpszPipe, const void* lpData, uint32_t dwLen, int32_t bUseHandle)
{
    return call_registry(lpszPipe, [&](const std::string& name) {
        return g_PipeManager.SendPipeMsg(name, lpData, dwLen, bUseHandle);
    });
}

uint32_t VOPIPE_CALL OpenPipe(const char* lpszPipe)
{
    return call_registry(lpszPipe, [](const std::string& name) { return g_PipeManager.OpenPipe(name); });
}

uint32_t VOPIPE_CALL ClosePipeHandle(const char* lpszPipe)
{
    return call_registry(lpszPipe, [](const std::string& name) { return g_PipeManager.ClosePipeHandle(name); });
}
