// A client handle: the client end of one server's pipe, kept open between
// messages. The registry creates, owns and destroys it, and holds the
// handle's write lock around each send with its reopen, so that no write
// runs during a reopen.
#pragma once

#include "platform/platform.h"
#include "transport/pipe_path.h"

#include <cstdint>
#include <memory>
#include <string_view>

class CPipeHandleManager {
public:
    // One attempt at a client end of `strPipe`, with no wait for a busy
    // server; only an open that succeeded makes a handle, in one allocation
    // that holds its name too, so a failed open takes no memory. Gives 0
    // with the handle in `opened`, the error of the failed open, or
    // PIPE_ERR_NO_MEMORY when the handle cannot be made: the end just opened
    // is then closed with the close signal, as a handle's close does.
    static std::uint32_t open(std::string_view strPipe, std::shared_ptr<CPipeHandleManager>& opened);

    // Takes over `pipe`, a client end opened under `strPipe`, which an open
    // that succeeded keeps within PIPE_NAME_MAX_LENGTH.
    CPipeHandleManager(std::string_view strPipe, vo::platform::handle pipe);
    ~CPipeHandleManager();  // writes the close signal if open, then closes
    CPipeHandleManager(const CPipeHandleManager&) = delete;
    CPipeHandleManager& operator=(const CPipeHandleManager&) = delete;

    // Opens the client end of the handle's name again with one attempt; an
    // open end is closed first without the close signal. Gives 0 or the
    // error of the failed open, after which the handle is not open.
    std::uint32_t OpenPipe();

    // Writes one message through the open end. Gives 0, 87 for null data or
    // length 0, PIPE_ERR_HANDLE_NOT_OPEN, or the error of the failed write.
    std::uint32_t SendMsg(const void* lpData, std::uint32_t dwLen);

    // The name it was opened under; never changes, so it can be read
    // without the write lock.
    std::string_view name() const { return {m_szPipeName, m_NameLength}; }

    // One write at a time: SendMsg takes it, and the registry holds it
    // around a send and its reopen. Re-entrant for its owner.
    vo::platform::critical_section& write_lock() { return m_cs; }

    bool is_open() const { return vo::platform::is_valid(m_hPipe); }

private:
    void ClosePipe();

    vo::platform::handle m_hPipe;
    vo::platform::critical_section m_cs;  // one write at a time
    std::size_t m_NameLength;
    char m_szPipeName[vo::PIPE_NAME_MAX_LENGTH + 1];
};
