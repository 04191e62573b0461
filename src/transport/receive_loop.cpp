// A server endpoint's receive loop: one client connection per call.
#include "common/os_error.h"
#include "common/pipe_constants.h"
#include "common/trace.h"
#include "transport/control_signals.h"
#include "transport/message_delivery.h"
#include "transport/pipe.h"

#include <new>
#include <utility>

namespace {

constexpr std::uint32_t idle_peek_pause_ms = 100;

}  // namespace

std::uint32_t CPipe::RecvPipeMsg()
{
    if (m_bExit.load() != 0)
        return 0;
    if (!m_hPipe.is_open() || m_pRecvBuf == nullptr)
        return vo::os_error::invalid_parameter;

    bool connected = false;
    {
        const auto pipe = m_hPipe.borrow(true);
        connected = pipe && vo::platform::connect_pipe(pipe.get());
    }
    if (!connected) {
        const std::uint32_t error = vo::platform::last_error();
        // 535: the client came before the connect. 232: it came and has left
        // again; what it wrote is still waiting, and only a disconnect lets
        // the instance listen again. Both are served as connections.
        if (error != vo::os_error::pipe_connected && error != vo::os_error::no_data)
            return error;
    }
    return end_connection(serve_connection());
}

bool CPipe::peek(std::uint32_t& available)
{
    available = 0;
    const auto pipe = m_hPipe.borrow();
    return pipe && vo::platform::peek_pipe(pipe.get(), available);
}

// A peek counts bytes, so it shows an empty message only when more follows
// it; when it counts nothing, a read that does not wait tells whether an
// empty message is there or nothing at all (232).
bool CPipe::read_message(bool bytes_waiting, std::uint32_t& length)
{
    length = 0;
    const auto pipe = m_hPipe.borrow();
    if (!pipe)
        return false;
    if (bytes_waiting)
        return vo::platform::read_pipe(pipe.get(), m_pRecvBuf.get(), vo::PIPE_BUFFER_SIZE, length);
    return vo::platform::read_pipe_if_waiting(pipe.get(), m_pRecvBuf.get(), vo::PIPE_BUFFER_SIZE, length);
}

std::uint32_t CPipe::serve_connection()
{
    for (;;) {
        std::uint32_t available = 0;
        if (!peek(available))
            return vo::platform::last_error();
        std::uint32_t length = 0;
        if (!read_message(available > 0, length)) {
            const std::uint32_t error = vo::platform::last_error();
            if (available == 0 && error == vo::os_error::no_data) {
                vo::platform::sleep_ms(idle_peek_pause_ms);
                continue;
            }
            TraceMsg("CPipe::RecvPipeMsg() VoReadPipe err = 0x%x\n", static_cast<unsigned>(error));
            return error;
        }
        // An empty message carries nothing to deliver; what follows it is read on.
        if (length == 0)
            continue;
        auto message = m_MsgAssembler.take(m_pRecvBuf.get(), length);
        if (message.kind != vo::message_assembler::outcome::complete)
            continue;
        // The signals are pipe messages of their own: a message put together
        // from chunks is data, whatever its bytes, and is handed over uncopied.
        if (message.reassembled()) {
            deliver(PIPE_MSG_DATA, std::move(message.assembled), message.length);
            continue;
        }
        if (IsCloseSignal(message.data, message.length)) {
            TraceMsg("CPipe receive close signal\n");
            return 0;
        }
        if (!IsExitSignal(message.data, message.length))
            deliver(PIPE_MSG_DATA, message.data, message.length);
    }
}

std::uint32_t CPipe::end_connection(std::uint32_t error)
{
    // What a client left unfinished is not continued by the next one.
    m_MsgAssembler.reset();
    TraceMsg("CPipe::RecvPipeMsg() off line call m_lpfnCallBackFunc name = %s\n", m_strPipeName.c_str());
    const PIPE_OFFLINE_INFO notice = vo::make_offline_info(m_strPipeName, error);
    deliver(PIPE_MSG_OFFLINE, &notice, sizeof notice);

    bool disconnected = false;
    {
        const auto pipe = m_hPipe.borrow();
        disconnected = pipe && vo::platform::disconnect_pipe(pipe.get());
    }
    if (disconnected) {
        TraceMsg("CPipe::RecvPipeMsg Disconnect success\n");
        return 0;
    }
    const std::uint32_t failure = vo::platform::last_error();
    TraceMsg("CPipe::RecvPipeMsg() VoDisconnectNamedPipe err = 0x%x\n", static_cast<unsigned>(failure));
    return failure;
}

void CPipe::deliver(std::uint32_t dwMsgCode, const void* data, std::uint32_t length)
{
    deliver(dwMsgCode, vo::memory::guarded_copy(data, length), length);
}

void CPipe::deliver(std::uint32_t dwMsgCode, vo::memory::guarded_bytes message, std::uint32_t length)
{
    if (m_lpfnCallBackFunc == nullptr)
        return;
    try {
        m_pool.push(CPipeMsgRecver(dwMsgCode, m_lpfnCallBackFunc, m_lpParam, std::move(message), length,
                                   m_strPipeName));
    } catch (const std::bad_alloc&) {
        // The record's copy of the name could not be made: nothing to
        // deliver, and the message is released with the record.
    }
}
