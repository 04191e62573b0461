// The registry: the one object that owns every server and every kept client
// handle of the process, from the library's load to its unload.
#pragma once

#include <VoPipe.h>

#include "platform/platform.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string_view>

class CPipe;
class CPipeHandleManager;

class CPipeManager {
public:
    CPipeManager();
    ~CPipeManager();
    CPipeManager(const CPipeManager&) = delete;
    CPipeManager& operator=(const CPipeManager&) = delete;

    // Starts a server endpoint and registers it after its start succeeded.
    // One server per pipe in the process: a name that a server of the
    // process serves or is starting under, in any spelling of the pipe, is
    // refused with PIPE_ERR_SERVER_EXISTS at once, whatever that server is
    // doing. Refused with PIPE_ERR_POSSIBLE_DEADLOCK inside a callback.
    std::uint32_t InitPipeServer(std::string_view strPipe, PFN_PIPE_CALLBACK lpfnCallBackFunc, void* lpParam);

    // Removes the server of the name and destroys it, its queued deliveries
    // run first; a server still starting is not found. Refused with PIPE_ERR_POSSIBLE_DEADLOCK inside a callback.
    // Like ClosePipeHandle, it allocates nothing to find the entry, so that a
    // process that has run out can still release what it holds.
    std::uint32_t ClosePipeServer(std::string_view strPipe);

    // One-shot when `bUseHandle` is 0, otherwise through the first handle
    // registered under the name, reopened once if its connection was lost.
    // A send through a handle holds the list's lock only to find it, and the
    // handle's own lock for its write: writes through different handles do
    // not wait for each other. Inside a callback, a handle that another
    // thread keeps writing through is waited for a limited time (231 then).
    std::uint32_t SendPipeMsg(std::string_view strPipe, const void* lpData, std::uint32_t dwLen,
                              std::int32_t bUseHandle);

    // Opens a client handle with one attempt and registers it; the handle
    // is made only once its end is open (CPipeHandleManager::open).
    std::uint32_t OpenPipe(std::string_view strPipe);

    // Removes the first handle registered under the name and closes it, or,
    // while another thread still writes through it, leaves the close to the
    // end of that write.
    std::uint32_t ClosePipeHandle(std::string_view strPipe);

    // In a forked child: the parent's servers and handles are dropped from
    // the lists without being torn down, and the locks made anew.
    void forget_inherited();

private:
    std::list<CPipe*> m_PipeServerList;
    // The names of the servers being started, each claimed until its start
    // has ended; under m_csPipeServerList.
    std::list<std::string_view> m_StartingServerNames;
    // Shared with the sends under way through a handle, so that a handle
    // removed meanwhile lives until their writes are done.
    std::list<std::shared_ptr<CPipeHandleManager>> m_HandleList;
    vo::platform::critical_section m_csHandleList;
    vo::platform::critical_section m_csPipeServerList;
};

// The registry of the library; made at load, after g_csSendMsg.
extern CPipeManager g_PipeManager;
