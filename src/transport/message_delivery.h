// What a server hands its callback: the delivery record that carries one
// message, or the end of a connection, to a thread of the server's pool.
#pragma once

#include <VoPipe.h>

#include "memory/guarded_bytes.h"
#include "threads/pool.h"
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

// One delivery. It owns one guarded region that holds room for the pool's
// task that will carry it, the server's name and, after it, the message's
// bytes, which end at the region's guard page: the callback's data ends just
// before a page that faults. A message put together from chunks stays in its
// own buffer, which the delivery owns beside the region of the name. The
// record that made it hands both over to the task made in that room
// (hand_to_task), so that a delivery takes no memory of the pool's; the task
// calls the callback and then releases them. Copying a record hands them over to the copy, so that nothing is
// copied twice; whoever holds them when no callback runs releases them. A
// record that holds an admission of a delivery bound releases it when it is
// destroyed: for a record that ran, right after its callback has returned,
// when its task is destroyed.
class CPipe::CPipeMsgRecver {
public:
    // Room for a message of `room` bytes, for a reader that reads it in
    // place (`room_bytes`); no region when it cannot be allocated
    // (`allocated` false), and nothing is thrown.
    CPipeMsgRecver(std::uint32_t dwMsgCode, PFN_PIPE_CALLBACK lpfnCallBackFunc, void* lpParam,
                   const std::string& strPipeName, std::uint32_t room) noexcept;
    // Copies `length` bytes from `data`. When that copy cannot be allocated
    // the delivery is empty: no data and a length of 0. When not even the
    // name can be, throws std::bad_alloc.
    CPipeMsgRecver(std::uint32_t dwMsgCode, PFN_PIPE_CALLBACK lpfnCallBackFunc, void* lpParam, const void* data,
                   std::uint32_t length, const std::string& strPipeName);
    // Takes over `message`, a guarded buffer of `length` bytes, uncopied; a
    // null `message` makes an empty delivery. When the name cannot be copied
    // the constructor throws std::bad_alloc and `message` is left with the
    // caller.
    CPipeMsgRecver(std::uint32_t dwMsgCode, PFN_PIPE_CALLBACK lpfnCallBackFunc, void* lpParam,
                   vo::memory::guarded_bytes&& message, std::uint32_t length, const std::string& strPipeName);
    CPipeMsgRecver(const CPipeMsgRecver& other);
    CPipeMsgRecver& operator=(const CPipeMsgRecver&) = delete;
    ~CPipeMsgRecver();

    bool allocated() const { return m_pRegion != nullptr; }
    // Where the message's bytes go in a record made with room for them.
    std::uint8_t* room_bytes() { return m_pData; }

    // The delivery now holds one admission of `bound` for `bytes`, which it
    // releases; none with a null `bound`.
    void hold_admission(vo::delivery_bound* bound, std::uint32_t bytes);

    // Hands the record over to a task made in its region, for
    // pool::push_made; null, and the record unchanged, without a region.
    vo::threads::detail::task_object* hand_to_task();
    // Takes the record back from a task of hand_to_task that was not queued,
    // and ends that task.
    void take_back(vo::threads::detail::task_object* task);

    // Calls the callback, if any, with the message, and keeps the message.
    void call() const;

    // Calls the callback, if any, with the message; then releases the
    // message (the admission goes with the record).
    void operator()();

    // Releases the region and the message now, and the admission if it holds one.
    void release();

    std::uint32_t code() const { return m_dwMsgCode; }
    const void* data() const { return m_pData; }
    std::uint32_t length() const { return m_dwDataLen; }

private:
    // Takes what `other` holds, and leaves it empty; this record holds nothing.
    void take_over(const CPipeMsgRecver& other);
    // The server's name, in the region, which the record must hold.
    const char* name() const;
    void release_memory();

    PFN_PIPE_CALLBACK m_lpfnCallBackFunc;
    void* m_lpParam;
    // Handed over by a copy, which leaves the record empty.
    mutable std::uint8_t* m_pRegion = nullptr;  // room for the task, the name, then the bytes
    mutable std::uint8_t* m_pAssembled = nullptr;  // a message put together from chunks
    mutable std::uint8_t* m_pData = nullptr;
    mutable std::uint32_t m_dwDataLen = 0;
    mutable vo::delivery_bound* m_pBound = nullptr;
    std::uint32_t m_dwAdmittedLen = 0;
    std::uint32_t m_dwMsgCode;
};
