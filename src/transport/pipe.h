// A pipe server endpoint: the server end of one pipe name, its receive thread
// and the pool on whose threads its callback runs. It serves one client
// connection at a time.
#pragma once

#include <VoPipe.h>

#include "threads/dedicated_thread.h"
#include "threads/pool.h"
#include "transport/delivery_bound.h"
#include "transport/message_assembler.h"
#include "transport/server_pipe_end.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class CPipe {
public:
    // A delivery to the host's callback (transport/message_delivery.h).
    class CPipeMsgRecver;

    // What the receive thread runs again and again, 100 ms apart.
    class bind_recv_func {
    public:
        explicit bind_recv_func(CPipe* pipe) : m_pPipe(pipe) {}
        void operator()()
        {
            if (m_pPipe != nullptr)
                m_pPipe->RecvPipeMsg();
        }

    private:
        CPipe* m_pPipe;
    };

    // Starts the pool's workers and allocates the receive buffer; the
    // endpoint serves nothing until InitPipeServer succeeds.
    CPipe();
    // Sends the endpoint its own exit signal, closes its pipe, stops the
    // receive thread, lets the pool run the deliveries already queued, and
    // releases the buffers.
    ~CPipe();
    CPipe(const CPipe&) = delete;
    CPipe& operator=(const CPipe&) = delete;

    // Gives 0 once the endpoint serves `strPipe`; 87 for an empty name or a
    // null callback; PIPE_ERR_SERVER_EXISTS when an instance of that name
    // exists in any process, whatever it is doing, or the account may not
    // serve the name; PIPE_ERR_CREATE_PIPE when the pipe cannot be created. The caller destroys an endpoint that did not start.
    std::uint32_t InitPipeServer(std::string_view strPipe, PFN_PIPE_CALLBACK lpfnCallBackFunc, void* lpParam);

    // Serves at most one client connection; its result is for tracing only.
    std::uint32_t RecvPipeMsg();

    const std::string& name() const { return m_strPipeName; }

    // Sends one message one-shot: opens the pipe, writes the message and the
    // close signal, closes. An open that finds no server or only busy ones is
    // tried 7 times 1 s apart; any other failed open returns at once. With
    // `fewerRetries`, which only a server's exit signal to itself uses, it is
    // tried 3 times and the message is written raw, as a signal; otherwise
    // as VoWritePipe frames it. All one-shot sends of the process run one
    // after another under g_csSendMsg. Gives 0, 87 for an empty name, null
    // data or length 0, or the error of the failed open or write.
    static std::uint32_t SendMsg(std::string_view strPipe, const void* lpData, std::uint32_t dwLen,
                                 bool fewerRetries);

private:
    // Reads and delivers the connection's messages until it ends; gives the
    // error that ended it, 0 for the close signal.
    std::uint32_t serve_connection();
    // Hands a message to the pool for the callback: a copy of `data`, or the
    // guarded buffer `message` itself, or the delivery that a message was
    // read into. Waits first while the server is at its bound.
    void deliver(std::uint32_t dwMsgCode, const void* data, std::uint32_t length);
    void deliver(std::uint32_t dwMsgCode, vo::memory::guarded_bytes message, std::uint32_t length);
    void deliver(CPipeMsgRecver& record);
    // Pauses before the next try after a failed allocation; false when the
    // server is closing and the tries are used up.
    bool another_allocation_attempt(std::uint32_t attempt) const;
    std::uint32_t end_connection(std::uint32_t error);
    // Puts the server end in `mode` unless it is in it already.
    bool set_read_mode(vo::platform::handle pipe, vo::platform::server_read_mode mode);
    // One message read, and the delivery that its bytes were read into, if any.
    struct received_message;
    // Reads one message, if one waits, and gives what the assembler makes of
    // it; false with the read's error set (232 when none waits).
    bool receive(received_message& message);
    // After the first 20 bytes of a longer message that is no chunk.
    bool receive_rest(vo::platform::handle pipe, received_message& message);
    // After a chunk's header, read on its own: its payload straight into the
    // message under assembly when the assembler accepts the header.
    bool receive_chunk(vo::platform::handle pipe, const vo::PIPE_FRAME_HEADER& header,
                       vo::message_assembler::result& message);
    // Wakes a receive thread still waiting for a client on the closed pipe.
    void wake_blocked_connect();

    std::atomic<std::uint32_t> m_bExit{0};
    std::string m_strPipeName;
    _thread m_thread;
    // What the deliveries queued on m_pool and running there may hold;
    // outlives the pool, whose never-run deliveries release it.
    vo::delivery_bound m_bound;
    vo::threads::pool m_pool;
    std::unique_ptr<std::uint8_t[]> m_pRecvBuf;
    // Puts framed messages back together; holds the reassembly buffer.
    vo::message_assembler m_MsgAssembler;
    vo::server_pipe_end m_hPipe;
    // The mode the receive thread has put m_hPipe in: no-wait while connected.
    vo::platform::server_read_mode m_ReadMode = vo::platform::server_read_mode::blocking;
    PFN_PIPE_CALLBACK m_lpfnCallBackFunc = nullptr;
    void* m_lpParam = nullptr;
};
