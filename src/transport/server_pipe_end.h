// The server end of an endpoint's pipe, shared between the receive thread,
// which makes its calls on it, and the endpoint's teardown, which closes it.
//
// Every call on the end borrows the handle for the length of that call. A
// close that comes while a call has it borrowed takes effect when the call
// returns, so the handle is never closed under a call and, once closed, is
// never lent again: a later borrow finds no handle, and the call fails as on
// a closed handle (6), instead of acting on whatever object the system may
// since have given the same handle value.
#pragma once

#include "platform/platform.h"

namespace vo {

class server_pipe_end {
public:
    class borrowed {
    public:
        borrowed(const borrowed&) = delete;
        borrowed& operator=(const borrowed&) = delete;
        ~borrowed();

        // False when the end is closed; the last error is then 6.
        explicit operator bool() const { return vo::platform::is_valid(m_handle); }
        vo::platform::handle get() const { return m_handle; }

    private:
        friend class server_pipe_end;
        borrowed(server_pipe_end& owner, vo::platform::handle lent) : m_owner(owner), m_handle(lent) {}

        server_pipe_end& m_owner;
        vo::platform::handle m_handle;
    };

    server_pipe_end();
    ~server_pipe_end();  // closes the handle; no call may have it borrowed
    server_pipe_end(const server_pipe_end&) = delete;
    server_pipe_end& operator=(const server_pipe_end&) = delete;

    // Takes over a newly created server end; an invalid one leaves the end closed.
    void adopt(vo::platform::handle created);

    bool is_open();

    // Lends the handle for one call. `blocking` marks a call that may wait
    // for a peer (a connect), which only a client can end.
    borrowed borrow(bool blocking = false);

    // Closes the handle now, or when the call that has it borrowed returns;
    // that call, unless it is a connect, fails at once (995).
    void close();

    // A blocking call still has the handle of a closed end: it waits for a
    // client, and nothing else will end it.
    bool closing_under_blocking_call();

    // Closes the handle under the blocking call that has it: the call fails
    // (a connect with 676), and its return finds nothing left to close. Only
    // for when no client can be made to end the wait; the handle's value may
    // be given to a new object while the call still holds it.
    void close_under_blocking_call();

private:
    void give_back();

    vo::platform::critical_section m_cs;  // guards every field below
    vo::platform::handle m_handle = vo::platform::invalid_handle;
    bool m_lent = false;
    bool m_lent_blocking = false;
    bool m_close_requested = false;
};

}  // namespace vo
