// What a server hands its callback: the delivery record that carries one
// message, or the end of a connection, to a thread of the server's pool.
#pragma once

#include <VoPipe.h>

#include "memory/guarded_bytes.h"
#include "transport/delivery_bound.h"
#include "transport/pipe.h"

#include <cstdint>
#include <string>

namespace vo {

// The notice of PIPE_MSG_OFFLINE for a connection of the pipe `name` that
// ended with `error`: the name with its NUL when it has fewer than 50
// characters (all zero otherwise), 8 zero bytes, the error little-endian.
PIPE_OFFLINE_INFO make_offline_info(const std::string& name, std::uint32_t error);

}  // namespace vo

// One delivery. It owns its message, in a guarded buffer: the record that
// made it, then the pool's task made from it, which calls the callback and
// then releases the buffer. Copying a record hands the message over to the copy, so
// that it is copied only once; whoever holds it when no callback runs
// releases it. A record made with a delivery bound holds one admission of
// it for `length` bytes, handed over the same way, and releases it once the
// callback has returned or, never run, when it is destroyed.
class CPipe::CPipeMsgRecver {
public:
    // Copies `length` bytes from `data`. When that copy cannot be allocated
    // the delivery is empty: no data and a length of 0.
    CPipeMsgRecver(std::uint32_t dwMsgCode, PFN_PIPE_CALLBACK lpfnCallBackFunc, void* lpParam, const void* data,
                   std::uint32_t length, const std::string& strPipeName);
    // Takes over `message`, a guarded buffer of `length` bytes, uncopied; a
    // null `message` makes an empty delivery.
    // When the name cannot be copied the constructor throws std::bad_alloc
    // and `message` is left with the caller.
    CPipeMsgRecver(std::uint32_t dwMsgCode, PFN_PIPE_CALLBACK lpfnCallBackFunc, void* lpParam,
                   vo::memory::guarded_bytes&& message, std::uint32_t length, const std::string& strPipeName,
                   vo::delivery_bound* bound = nullptr);
    CPipeMsgRecver(const CPipeMsgRecver& other);
    CPipeMsgRecver& operator=(const CPipeMsgRecver&) = delete;
    ~CPipeMsgRecver();

    // Calls the callback, if any, with the message; then releases the copy.
    void operator()();

    // Gives the message back, and the admission to whoever made the record:
    // for a record that could not be handed to a pool.
    vo::memory::guarded_bytes take_back();

    const void* data() const { return m_pData; }
    std::uint32_t length() const { return m_dwDataLen; }

private:
    void release();

    PFN_PIPE_CALLBACK m_lpfnCallBackFunc;
    void* m_lpParam;
    // Handed over by a copy, which leaves the record empty.
    mutable std::uint32_t m_dwDataLen;
    mutable std::uint8_t* m_pData;
    mutable vo::delivery_bound* m_pBound;
    std::uint32_t m_dwAdmittedLen;
    std::string m_strPipeName;
    std::uint32_t m_dwMsgCode;
};
