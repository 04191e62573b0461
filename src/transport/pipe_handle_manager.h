// A client handle: the client end of one server's pipe, kept open between
// messages. The registry creates, owns and destroys it and holds its
// handle-list lock around every use, so that no write runs during a reopen.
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

    // The name of the last successful open; empty before the first.
    const std::string& name() const { return m_strPipeName; }

    bool is_open() const { return vo::platform::is_valid(m_hPipe); }

private:
    void ClosePipe();

    vo::platform::handle m_hPipe;
    std::string m_strPipeName;
    vo::platform::critical_section m_cs;  // one write at a time
};
