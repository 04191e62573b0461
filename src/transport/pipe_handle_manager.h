// A client handle: the client end of one server's pipe, kept open between
// messages. The registry creates, owns and destroys it, and holds the
// handle's write lock around each send with its reopen, so that no write
// runs during a reopen.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <string>

class CPipeHandleManager {
public:
    CPipeHandleManager();
    ~CPipeHandleManager();  // writes the close signal if open, then closes
    CPipeHandleManager(const CPipeHandleManager&) = delete;
    CPipeHandleManager& operator=(const CPipeHandleManager&) = delete;

    // Opens, or reopens, the client end with one attempt; an open end is
    // closed first without the close signal. Gives 0, 87 for an empty name
    // or the error of the failed open. Throws std::bad_alloc, before it opens
    // anything, when the name cannot be copied.
    std::uint32_t OpenPipe(const std::string& strPipe);

    // Writes one message through the open end. Gives 0, 87 for null data or
    // length 0, PIPE_ERR_HANDLE_NOT_OPEN, or the error of the failed write.
    std::uint32_t SendMsg(const void* lpData, std::uint32_t dwLen);

    // The name of the last successful open; empty before the first. A
    // reopen under the same name leaves it untouched, so that it can be
    // read without the write lock.
    const std::string& name() const { return m_strPipeName; }

    // One write at a time: SendMsg takes it, and the registry holds it
    // around a send and its reopen. Re-entrant for its owner.
    vo::platform::critical_section& write_lock() { return m_cs; }

    bool is_open() const { return vo::platform::is_valid(m_hPipe); }

private:
    void ClosePipe();

    vo::platform::handle m_hPipe;
    std::string m_strPipeName;
    vo::platform::critical_section m_cs;  // one write at a time
};
