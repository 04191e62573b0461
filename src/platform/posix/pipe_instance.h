// The server end of one pipe instance, with Win32's states: listening (from
// its creation, and again once connect is called after a disconnect),
// connected, disconnected, closed.
//
// The kernel completes a client's open, as Win32's does, whatever this
// process is doing: while the instance listens it has a listening socket at
// its slot's door whose backlog admits one connection, and that connection is
// the client's. A client that finds the door full, or no door, learns that the
// instance is busy from the slot's presence, which the instance holds for its
// whole life. The process's pipe service takes the waiting connection: it
// first shuts the door, so that nobody comes in behind it, and closes it; a
// connect after a disconnect opens a new one.
#pragma once

#include "platform/posix/handle_table.h"
#include "platform/posix/message_channel.h"
#include "platform/posix/pipe_address.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vo::platform::posix {

class pipe_instance final : public kernel_object {
public:
    // An instance in the first free slot of `address`: null, with Win32's
    // error, when every slot is held (231), no socket can be had (8), or the
    // name's directory is not this account's to add to (5); as `kind` first,
    // also (5) unless it is the name's only one.
    static std::shared_ptr<pipe_instance> create(const pipe_address& address, pipe_instance_kind kind);

    pipe_instance(int presence, int door, const pipe_address& address, std::uint32_t index);
    ~pipe_instance() override;

    // The listening socket of the door while the instance listens, else -1.
    int door() const { return m_door.load(); }

    // Called by the process's pipe service when its poll found a client
    // waiting at the door: the instance takes it.
    void take_waiting_client();

    // A client whose open is complete is the instance's at the server's next
    // call, as on Win32: connect, disconnect and channel_for first wait until
    // the service has taken a client that waits at the door.
    bool connect();
    bool disconnect();
    void close() override;
    // Without the lock, which a thread of the parent may have held at the
    // fork: the child has no other thread.
    void forget_in_forked_child() override;
    // Removes the slot's files, so that the name's directory goes with the
    // process as Win32's instance does.
    void leave_at_process_exit() override { release_slot(); }
    // Ends the calls waiting on the instance and fails every later one with
    // 995, until it is closed.
    void cancel_calls();

    enum class operation { peek, read, write };

    // The channel of the connection for `op`, or null with the error that
    // Win32 gives for `op` in the instance's state.
    std::shared_ptr<message_channel> channel_for(operation op);

private:
    enum class state { listening, connected, disconnected, closed };

    // Whether a client waits at the door of the listening instance. Needs m_mutex.
    bool client_waits() const;
    // Waits until the service has taken the client that waits at the door, if one does.
    void await_taking(std::unique_lock<std::mutex>& lock);
    // Opens a new door; false when there is none to be had. Needs m_mutex.
    bool open_door();
    // Closes the door, if there is one. Needs m_mutex.
    void close_door();
    // Removes the slot's files and the directory once it is empty, the
    // first time only: later, another instance may have the slot.
    void release_slot();

    int m_presence;
    std::atomic<int> m_door;
    const pipe_address m_address;
    const std::uint32_t m_index;  // the instance's slot
    std::atomic<bool> m_slot_released{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    state m_state = state::listening;
    bool m_calls_cancelled = false;
    std::chrono::steady_clock::time_point m_taken_at;  // when the client was taken
    std::shared_ptr<message_channel> m_channel;
};

}  // namespace vo::platform::posix
