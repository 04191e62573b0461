#include "transport/server_pipe_end.h"

#include "common/os_error.h"
#include "threads/auto_locker.h"

namespace vo {

server_pipe_end::borrowed::~borrowed()
{
    // A refused loan has nothing to return; giving back here would clear the flags of a loan that
    // is still out.
    if (vo::platform::is_valid(m_handle))
        m_owner.give_back();
}

server_pipe_end::server_pipe_end() { vo::platform::initialize_critical_section(m_cs); }

server_pipe_end::~server_pipe_end()
{
    close();
    vo::platform::delete_critical_section(m_cs);
}

void server_pipe_end::adopt(vo::platform::handle created)
{
    auto_locker lock(&m_cs);
    // VoCreatePipe reports a refused name with the null handle; here both forms of failure become
    // one.
    m_handle = vo::platform::is_valid(created) ? created : vo::platform::invalid_handle;
    m_close_requested = false;
}

bool server_pipe_end::is_open()
{
    auto_locker lock(&m_cs);
    return vo::platform::is_valid(m_handle) && !m_close_requested;
}

server_pipe_end::borrowed server_pipe_end::borrow(bool blocking)
{
    auto_locker lock(&m_cs);
    // One receive thread makes every call, so a second loan never overlaps.
    if (!vo::platform::is_valid(m_handle) || m_close_requested || m_lent) {
        vo::platform::set_last_error(vo::os_error::invalid_handle);
        return borrowed(*this, vo::platform::invalid_handle);
    }
    m_lent = true;
    m_lent_blocking = blocking;
    return borrowed(*this, m_handle);
}

void server_pipe_end::give_back()
{
    auto_locker lock(&m_cs);
    m_lent = false;
    m_lent_blocking = false;
    if (m_close_requested && vo::platform::is_valid(m_handle)) {
        // The call's own result stays the thread's last error.
        const std::uint32_t error = vo::platform::last_error();
        vo::platform::close_handle(m_handle);
        vo::platform::set_last_error(error);
        m_handle = vo::platform::invalid_handle;
    }
}

void server_pipe_end::close()
{
    auto_locker lock(&m_cs);
    if (!vo::platform::is_valid(m_handle))
        return;
    m_close_requested = true;
    if (!m_lent) {
        vo::platform::close_handle(m_handle);
        m_handle = vo::platform::invalid_handle;
        return;
    }
    // The call that has the handle may wait for its peer: on the emulation,
    // a read waits for the rest of a message whose writer may never send it.
    // As the close of a Win32 handle ends a call waiting on it, the call is
    // ended now; the handle is closed once it returns. A connect is woken
    // by a client instead (CPipe::wake_blocked_connect).
    if (!m_lent_blocking)
        vo::platform::cancel_pipe_calls(m_handle);
}

bool server_pipe_end::closing_under_blocking_call()
{
    auto_locker lock(&m_cs);
    return m_close_requested && m_lent_blocking;
}

void server_pipe_end::close_under_blocking_call()
{
    auto_locker lock(&m_cs);
    if (!m_close_requested || !m_lent_blocking || !vo::platform::is_valid(m_handle))
        return;
    vo::platform::close_handle(m_handle);
    // The loan is still out; its return finds no valid handle and so does not close it again.
    m_handle = vo::platform::invalid_handle;
}

}  // namespace vo
