// Starting and stopping a server endpoint.
#include "common/os_error.h"
#include "common/pipe_constants.h"
#include "common/trace.h"
#include "platform/hold_points.h"
#include "transport/message_delivery.h"
#include "transport/pipe.h"
#include "transport/pipe_ends.h"

#include <new>

namespace {

constexpr std::uint32_t wake_attempt_pause_ms = 100;
constexpr std::uint32_t wake_attempts = 10;  // a second of tries

}  // namespace

CPipe::CPipe() : m_pRecvBuf(new (std::nothrow) std::uint8_t[vo::PIPE_BUFFER_SIZE]) {}

std::uint32_t CPipe::InitPipeServer(std::string_view strPipe, PFN_PIPE_CALLBACK lpfnCallBackFunc, void* lpParam)
{
    if (strPipe.empty() || lpfnCallBackFunc == nullptr)
        return vo::os_error::invalid_parameter;
    // An endpoint that could never accept a client must not report that it serves.
    if (m_pRecvBuf == nullptr)
        return PIPE_ERR_NO_MEMORY;
    // Known from here on, so that the teardown of a refused endpoint still
    // sends its exit signal to the name.
    m_strPipeName = strPipe;

    const vo::platform::handle probe = VoOpenPipe(strPipe);
    if (vo::platform::is_valid(probe)) {
        vo::platform::close_handle(probe);
        return PIPE_ERR_SERVER_EXISTS;
    }
    vo::platform::hold_points::pass(vo::platform::hold_points::point::server_probed);
    // The instance must be the name's first: one that exists anywhere, busy
    // or silent where the probe found none listening, or a name that another
    // account holds, refuses it with 5.
    const vo::platform::handle created = VoCreatePipe(strPipe);
    const std::uint32_t create_error = vo::platform::last_error();
    m_hPipe.adopt(created);
    if (!m_hPipe.is_open())
        return create_error == vo::os_error::access_denied ? PIPE_ERR_SERVER_EXISTS : PIPE_ERR_CREATE_PIPE;
    TraceMsg("CPipe::InitPipeServer err = %d this = %p\n", static_cast<int>(vo::platform::last_error()),
             static_cast<const void*>(this));

    m_lpfnCallBackFunc = lpfnCallBackFunc;
    m_lpParam = lpParam;
    bind_recv_func receive(this);
    // A server without its receive thread would never serve. A thread, like
    // its task, fails only for want of memory or of the system's resources:
    // both are the process running out, reported as such.
    if (m_thread.create_thread(receive) <= 0)
        return PIPE_ERR_NO_MEMORY;
    return 0;
}

CPipe::~CPipe()
{
    m_bExit.store(1);
    // Wakes a receive thread that waits for a client; it drops the signal.
    SendMsg(m_strPipeName, vo::PIPE_EXIT_SIGNAL, sizeof vo::PIPE_EXIT_SIGNAL, true);
    // Also ends a connection that a client still keeps open: the receive
    // thread's next peek fails.
    m_hPipe.close();
    wake_blocked_connect();
    m_thread.clear_threads();
    m_pool.shutdown();  // the deliveries already queued still run
    m_pRecvBuf.reset();
    m_MsgAssembler.reset();
}

// The exit signal normally reaches the instance that the receive thread
// waits on. When it went to another endpoint of the same name, or could not
// be sent, the thread still waits and the pipe cannot be closed under it:
// a client end opened and closed at once is what ends that wait. When no
// client end can be opened either (the process is out of memory, or another
// endpoint takes every open), the end is closed under the wait after a
// second of tries, which ends the connect as well.
void CPipe::wake_blocked_connect()
{
    for (std::uint32_t attempt = 0; m_hPipe.closing_under_blocking_call(); ++attempt) {
        if (attempt == wake_attempts) {
            m_hPipe.close_under_blocking_call();
            return;
        }
        const vo::platform::handle client = VoOpenPipe(m_strPipeName);
        if (vo::platform::is_valid(client))
            vo::platform::close_handle(client);
        vo::platform::sleep_ms(wake_attempt_pause_ms);
    }
}
