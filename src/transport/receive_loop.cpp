// A server endpoint's receive loop: one client connection per call.
#include "common/os_error.h"
#include "common/pipe_constants.h"
#include "common/trace.h"
#include "platform/hold_points.h"
#include "transport/control_signals.h"
#include "transport/frame_header.h"
#include "transport/message_delivery.h"
#include "transport/pipe.h"

#include <new>
#include <utility>

namespace {

constexpr std::uint32_t idle_peek_pause_ms = 100;
constexpr std::uint32_t allocation_retry_ms = 10;
constexpr std::uint32_t allocation_attempts = 100;  // a second of retries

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
        if (pipe)
            vo::platform::hold_points::pass(vo::platform::hold_points::point::receive_connecting);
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
//
// A message that is waiting is read in two steps: its first 20 bytes, then
// the rest. A message of at most 20 bytes is whole after the first; so is one
// that is no chunk, after the second. A chunk's payload goes straight into
// the message under assembly, which spares copying every chunked byte once
// more; the assembler's rules, and the end of a connection on a message
// larger than the receive buffer, are the same as for a single read.
bool CPipe::receive(bool bytes_waiting, vo::message_assembler::result& message)
{
    const auto pipe = m_hPipe.borrow();
    if (!pipe)
        return false;
    std::uint8_t* const buffer = m_pRecvBuf.get();
    std::uint32_t length = 0;
    if (!bytes_waiting) {
        if (!vo::platform::read_pipe_if_waiting(pipe.get(), buffer, vo::PIPE_BUFFER_SIZE, length))
            return false;
    } else if (!vo::platform::read_pipe(pipe.get(), buffer, vo::PIPE_FRAME_HEADER_SIZE, length)) {
        if (vo::platform::last_error() != vo::os_error::more_data)
            return false;
        const vo::PIPE_FRAME_HEADER header = vo::read_frame_header(buffer);
        if (header.dwMagic == vo::PIPE_FRAME_MAGIC)
            return receive_chunk(pipe.get(), header, message);
        std::uint32_t rest = 0;
        if (!vo::platform::read_pipe(pipe.get(), buffer + length, vo::PIPE_BUFFER_SIZE - length, rest))
            return false;
        length += rest;
    }
    message = m_MsgAssembler.take(buffer, length);
    return true;
}

// A chunk whose header the assembler refuses, or whose payload is shorter or
// longer than its length field, is rejected once all of it is read, within
// what the receive buffer would have held: a longer message ends the
// connection with 234, as any message larger than the buffer does.
bool CPipe::receive_chunk(vo::platform::handle pipe, const vo::PIPE_FRAME_HEADER& header,
                          vo::message_assembler::result& message)
{
    const auto rejected = [&] {
        m_MsgAssembler.reset();
        message = {vo::message_assembler::outcome::rejected};
        return true;
    };
    std::uint32_t room = vo::PIPE_BUFFER_SIZE - vo::PIPE_FRAME_HEADER_SIZE;
    // Read at once, whatever the deliveries in flight hold: the loop waits
    // for room only with a whole message in hand (transport/delivery_bound.h).
    std::uint8_t* const payload = header.dwChunkLen <= room ? m_MsgAssembler.payload_destination(header) : nullptr;
    if (payload != nullptr) {
        std::uint32_t received = 0;
        const bool read = vo::platform::read_pipe(pipe, payload, header.dwChunkLen, received);
        if (read && received == header.dwChunkLen) {
            message = m_MsgAssembler.payload_arrived(header);
            return true;
        }
        if (read)
            return rejected();  // shorter: nothing of it is left
        if (vo::platform::last_error() != vo::os_error::more_data)
            return false;
        room -= header.dwChunkLen;  // longer: the rest still waits
    }
    std::uint32_t rest = 0;
    if (!vo::platform::read_pipe(pipe, m_pRecvBuf.get(), room, rest))
        return false;
    return rejected();
}

std::uint32_t CPipe::serve_connection()
{
    for (;;) {
        // A closing server reads no more: its pipe is about to be closed.
        if (m_bExit.load() != 0)
            return vo::os_error::invalid_handle;
        std::uint32_t available = 0;
        if (!peek(available))
            return vo::platform::last_error();
        vo::message_assembler::result message{vo::message_assembler::outcome::incomplete};
        if (!receive(available > 0, message)) {
            const std::uint32_t error = vo::platform::last_error();
            if (available == 0 && error == vo::os_error::no_data) {
                vo::platform::sleep_ms(idle_peek_pause_ms);
                continue;
            }
            TraceMsg("CPipe::RecvPipeMsg() VoReadPipe err = 0x%x\n", static_cast<unsigned>(error));
            return error;
        }
        if (message.kind != vo::message_assembler::outcome::complete)
            continue;
        // The signals are pipe messages of their own: a message put together
        // from chunks is data, whatever its bytes, and is handed over uncopied.
        if (message.reassembled()) {
            deliver(PIPE_MSG_DATA, std::move(message.assembled), message.length);
            continue;
        }
        // An empty message carries nothing to deliver; what follows it is read on.
        if (message.length == 0)
            continue;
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
        vo::platform::hold_points::pass(vo::platform::hold_points::point::receive_disconnected);
        return 0;
    }
    const std::uint32_t failure = vo::platform::last_error();
    TraceMsg("CPipe::RecvPipeMsg() VoDisconnectNamedPipe err = 0x%x\n", static_cast<unsigned>(failure));
    return failure;
}

// A delivery that cannot be allocated (its copy, its record with the name,
// the pool's task) is tried again, allocation_retry_ms apart: what was read
// is not dropped. A message's bytes are given up after
// allocation_attempts; it is then delivered empty (no data, length 0), as
// the callback's contract has it for a copy that cannot be made. An empty
// delivery, and the end-of-connection notice with its bytes, are tried as
// long as the server runs; once it is closing, allocation_attempts more.
bool CPipe::another_allocation_attempt(std::uint32_t attempt) const
{
    if (attempt >= allocation_attempts && m_bExit.load() != 0)
        return false;
    vo::platform::sleep_ms(allocation_retry_ms);
    return true;
}

void CPipe::deliver(std::uint32_t dwMsgCode, const void* data, std::uint32_t length)
{
    vo::memory::guarded_bytes copy = vo::memory::guarded_copy(data, length);
    const bool keeps_its_bytes = dwMsgCode != PIPE_MSG_DATA;
    for (std::uint32_t attempt = 1; copy == nullptr && length > 0; ++attempt) {
        if ((!keeps_its_bytes && attempt >= allocation_attempts) || !another_allocation_attempt(attempt))
            break;
        copy = vo::memory::guarded_copy(data, length);
    }
    if (copy == nullptr && keeps_its_bytes && length > 0)
        return;  // the server is closing and memory has not come back
    deliver(dwMsgCode, std::move(copy), length);
}

void CPipe::deliver(std::uint32_t dwMsgCode, vo::memory::guarded_bytes message, std::uint32_t length)
{
    if (m_lpfnCallBackFunc == nullptr)
        return;
    m_bound.admit(length, m_MsgAssembler.assembling(), m_bExit);
    for (std::uint32_t attempt = 1; !hand_over(dwMsgCode, message, length); ++attempt) {
        if (message != nullptr && dwMsgCode == PIPE_MSG_DATA && attempt >= allocation_attempts) {
            message.reset();
            attempt = 0;
        }
        if (!another_allocation_attempt(attempt)) {
            m_bound.release(length);
            return;
        }
    }
}

bool CPipe::hand_over(std::uint32_t dwMsgCode, vo::memory::guarded_bytes& message, std::uint32_t length)
{
    try {
        CPipeMsgRecver record(dwMsgCode, m_lpfnCallBackFunc, m_lpParam, std::move(message), length, m_strPipeName,
                              &m_bound);
        if (m_pool.push(record))
            return true;
        message = record.take_back();
    } catch (const std::bad_alloc&) {
        // The record's copy of the name could not be made; the message is
        // still ours.
    }
    return false;
}
