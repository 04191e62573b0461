// A server endpoint's receive loop: one client connection per call.
#include "common/os_error.h"
#include "common/pipe_constants.h"
#include "common/trace.h"
#include "platform/hold_points.h"
#include "transport/control_signals.h"
#include "transport/frame_header.h"
#include "transport/message_delivery.h"
#include "transport/pipe.h"

#include <cstring>
#include <new>
#include <optional>
#include <utility>

namespace {

constexpr std::uint32_t idle_peek_pause_ms = 100;
constexpr std::uint32_t allocation_retry_ms = 10;
constexpr std::uint32_t allocation_attempts = 100;  // a second of retries

}  // namespace

struct CPipe::received_message {
    std::uint8_t head[vo::PIPE_FRAME_HEADER_SIZE];
    vo::message_assembler::result assembled{vo::message_assembler::outcome::incomplete};
    std::optional<CPipeMsgRecver> delivery;
};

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
        connected = pipe && set_read_mode(pipe.get(), vo::platform::server_read_mode::blocking) &&
                    vo::platform::connect_pipe(pipe.get());
    }
    if (!connected) {
        const std::uint32_t error = vo::platform::last_error();
        // 535: the client came before the connect. 232: it came and has left
        // again; what it wrote is still waiting, and only a disconnect lets
        // the instance listen again. Both are served as connections.
        if (error != vo::os_error::pipe_connected && error != vo::os_error::no_data)
            return error;
    }
    // The connection's reads do not wait, so that a look for a message is one
    // read, whatever the system.
    {
        const auto pipe = m_hPipe.borrow();
        if (!pipe || !set_read_mode(pipe.get(), vo::platform::server_read_mode::no_wait))
            return vo::platform::last_error();
    }
    return end_connection(serve_connection());
}

bool CPipe::set_read_mode(vo::platform::handle pipe, vo::platform::server_read_mode mode)
{
    if (m_ReadMode == mode)
        return true;
    if (!vo::platform::set_server_read_mode(pipe, mode))
        return false;
    m_ReadMode = mode;
    return true;
}

// A message is read in two steps: its first 20 bytes, with a read that does
// not wait, which also tells an empty message from nothing at all (232);
// then the rest. A message of at most 20 bytes is whole after the first. A
// chunk's payload goes straight into the message under assembly; any other
// message's rest goes straight into the region of its delivery, made for
// what the peek counts, so that its bytes are copied once from the pipe. The
// assembler's rules, and the end of a connection on a message larger than
// the receive buffer, are the same as for a single read into that buffer.
bool CPipe::receive(received_message& message)
{
    const auto pipe = m_hPipe.borrow();
    if (!pipe)
        return false;
    std::uint8_t* const head = message.head;
    std::uint32_t length = 0;
    if (vo::platform::read_pipe_if_waiting(pipe.get(), head, vo::PIPE_FRAME_HEADER_SIZE, length, m_ReadMode)) {
        message.assembled = m_MsgAssembler.take(head, length);
        return true;
    }
    if (vo::platform::last_error() != vo::os_error::more_data)
        return false;
    const vo::PIPE_FRAME_HEADER header = vo::read_frame_header(head);
    if (header.dwMagic == vo::PIPE_FRAME_MAGIC)
        return receive_chunk(pipe.get(), header, message.assembled);
    return receive_rest(pipe.get(), message);
}

// The rest of a message that is no chunk. The peek counts the rest of it
// alone; a delivery with room for that much is made before the read, and the
// rest is read into it, so that the message is delivered from there. When
// the message does not fill the room (a count that the system got wrong), a
// delivery of its own size is copied from it. Without a region the receive
// buffer takes the message, as it takes one longer than the peek counted, and
// the delivery copies it from there.
bool CPipe::receive_rest(vo::platform::handle pipe, received_message& message)
{
    constexpr std::uint32_t most_rest = vo::PIPE_BUFFER_SIZE - vo::PIPE_FRAME_HEADER_SIZE;
    std::uint32_t counted = 0;
    if (!vo::platform::peek_pipe_message(pipe, counted))
        return false;
    const std::uint32_t rest_room = counted == 0 || counted > most_rest ? most_rest : counted;
    message.delivery.emplace(PIPE_MSG_DATA, m_lpfnCallBackFunc, m_lpParam, m_strPipeName,
                             vo::PIPE_FRAME_HEADER_SIZE + rest_room);
    std::uint8_t* target = message.delivery->room_bytes();
    std::uint32_t room = rest_room;
    if (target == nullptr) {
        message.delivery.reset();
        target = m_pRecvBuf.get();
        room = most_rest;
    }
    std::memcpy(target, message.head, vo::PIPE_FRAME_HEADER_SIZE);
    std::uint32_t rest = 0;
    bool read = vo::platform::read_pipe(pipe, target + vo::PIPE_FRAME_HEADER_SIZE, room, rest);
    std::uint32_t length = vo::PIPE_FRAME_HEADER_SIZE + rest;
    if (!read && room < most_rest && vo::platform::last_error() == vo::os_error::more_data) {
        std::memcpy(m_pRecvBuf.get(), target, length);
        message.delivery.reset();
        target = m_pRecvBuf.get();
        std::uint32_t more = 0;
        read = vo::platform::read_pipe(pipe, target + length, vo::PIPE_BUFFER_SIZE - length, more);
        length += more;
    }
    if (!read)
        return false;
    message.assembled = {vo::message_assembler::outcome::complete, target, length};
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
        received_message received;
        if (!receive(received)) {
            const std::uint32_t error = vo::platform::last_error();
            if (error == vo::os_error::no_data) {
                vo::platform::sleep_ms(idle_peek_pause_ms);
                continue;
            }
            TraceMsg("CPipe::RecvPipeMsg() VoReadPipe err = 0x%x\n", static_cast<unsigned>(error));
            return error;
        }
        vo::message_assembler::result& message = received.assembled;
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
        if (IsExitSignal(message.data, message.length))
            continue;
        // A delivery read into in place whose room the message fills goes as
        // it is; any other message is delivered as a copy.
        if (received.delivery && received.delivery->length() == message.length)
            deliver(*received.delivery);
        else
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

    // The end waits again before it listens; if it cannot be put back, the
    // next connect tries again first.
    bool disconnected = false;
    {
        const auto pipe = m_hPipe.borrow();
        if (pipe)
            set_read_mode(pipe.get(), vo::platform::server_read_mode::blocking);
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

// A delivery that cannot be allocated (its copy, its record with the name
// and the room of its task, the room in the pool's queue) is tried again, allocation_retry_ms apart: what was read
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
    const bool keeps_its_bytes = dwMsgCode != PIPE_MSG_DATA;
    std::optional<CPipeMsgRecver> record;
    for (std::uint32_t attempt = 1;; ++attempt) {
        record.emplace(dwMsgCode, m_lpfnCallBackFunc, m_lpParam, m_strPipeName, length);
        if (record->allocated())
            break;
        if ((!keeps_its_bytes && attempt >= allocation_attempts) || !another_allocation_attempt(attempt))
            break;
    }
    if (!record->allocated() && keeps_its_bytes)
        return;  // the server is closing and memory has not come back
    if (record->room_bytes() != nullptr)
        std::memcpy(record->room_bytes(), data, length);
    deliver(*record);
}

void CPipe::deliver(std::uint32_t dwMsgCode, vo::memory::guarded_bytes message, std::uint32_t length)
{
    for (std::uint32_t attempt = 1;; ++attempt) {
        try {
            CPipeMsgRecver record(dwMsgCode, m_lpfnCallBackFunc, m_lpParam, std::move(message), length,
                                  m_strPipeName);
            deliver(record);
            return;
        } catch (const std::bad_alloc&) {
            // The region of the name could not be had; the message is still ours.
        }
        if (attempt >= allocation_attempts)
            message.reset();
        if (!another_allocation_attempt(attempt))
            return;
    }
}

// A record without a region (its allocation failed) carries no bytes; an
// empty one is made in its place, again after each failed try, until a
// region can be had. A message that cannot be handed over after
// allocation_attempts is given up the same way, its memory released.
void CPipe::deliver(CPipeMsgRecver& record)
{
    if (m_lpfnCallBackFunc == nullptr)
        return;
    const std::uint32_t dwMsgCode = record.code();
    const std::uint32_t length = record.length();
    m_bound.admit(length, m_MsgAssembler.assembling(), m_bExit);
    std::optional<CPipeMsgRecver> empty;
    CPipeMsgRecver* current = &record;
    bool bytes_given_up = false;
    for (std::uint32_t attempt = 1;; ++attempt) {
        if (current->allocated()) {
            current->hold_admission(&m_bound, length);
            vo::threads::detail::task_object* const task = current->hand_to_task();
            if (m_pool.push_made(task))
                return;
            current->take_back(task);
            current->hold_admission(nullptr, 0);
        }
        const bool give_up_bytes =
            !bytes_given_up && dwMsgCode == PIPE_MSG_DATA && length > 0 && attempt >= allocation_attempts;
        if (give_up_bytes) {
            bytes_given_up = true;
            attempt = 0;
            record.release();
        }
        if (give_up_bytes || !current->allocated()) {
            empty.emplace(dwMsgCode, m_lpfnCallBackFunc, m_lpParam, m_strPipeName, 0);
            current = &*empty;
        }
        if (!another_allocation_attempt(attempt)) {
            m_bound.release(length);
            return;
        }
    }
}
