// Named pipes emulated over Unix-domain stream sockets.
//
// Every instance holds the presence of one of its name's slots and, while it
// listens, a door there that admits one client (pipe_instance.h). A client
// open asks only the kernel: it tries the doors of the slots that the name's
// index says are held (slot_index.h), so that it is complete once a door
// takes it, whatever the server's process is doing, and fails at once with 2
// when no slot holds an instance, with 231 when no door takes it, and with 5
// when the caller may not connect to the name's sockets.
#include "common/os_error.h"
#include "common/pipe_constants.h"
#include "platform/platform.h"
#include "platform/posix/handle_table.h"
#include "platform/posix/message_channel.h"
#include "platform/posix/pipe_address.h"
#include "platform/posix/pipe_instance.h"
#include "platform/posix/pipe_service.h"
#include "platform/posix/resumed_calls.h"
#include "platform/posix/slot_index.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vo::platform {
namespace {

using posix::handle_table;
using posix::message_channel;
using posix::pipe_address;
using posix::pipe_instance;

class client_end final : public posix::kernel_object {
public:
    explicit client_end(std::shared_ptr<message_channel> channel) : m_channel(std::move(channel)) {}

    const std::shared_ptr<message_channel>& channel() const { return m_channel; }

    // A read or write waiting on the connection ends as Win32 ends it.
    void close() override { m_channel->end(os_error::broken_pipe, std::nullopt); }

    void forget_in_forked_child() override { m_channel->forget_in_forked_child(); }

private:
    std::shared_ptr<message_channel> m_channel;
};

int new_socket(int type) { return socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

bool connect_to(int socket, const sockaddr_un& address, socklen_t length)
{
    const auto* const target = reinterpret_cast<const sockaddr*>(&address);
    return posix::resume_interrupted([&] { return ::connect(socket, target, length); }) == 0;
}

// What a slot tells a client that tries it.
enum class slot_answer { taken, busy, empty, denied };

// Tries the slot `index` of `address` with the stream socket `client`: its
// door first, which takes the client while the instance listens, refuses it
// while the instance does not listen, and fails it with EAGAIN once another
// client waits there; only then its presence, through the datagram socket
// `probe` (made at the first need), which an instance holds for its whole
// life and which refuses a connect, or has no file, once nothing holds it.
// A file that the caller may not connect to is a pipe that it may not open.
slot_answer try_slot(const pipe_address& address, std::uint32_t index, int client, int& probe)
{
    socklen_t length = 0;
    const sockaddr_un door = address.address(index, pipe_address::slot_file::door, length);
    if (connect_to(client, door, length))
        return slot_answer::taken;
    if (errno == EACCES)
        return slot_answer::denied;
    if (probe < 0 && (probe = new_socket(SOCK_DGRAM)) < 0)
        return slot_answer::busy;  // unknown, and never taken for a slot that is free
    const sockaddr_un presence = address.address(index, pipe_address::slot_file::presence, length);
    if (connect_to(probe, presence, length))
        return slot_answer::busy;
    return errno == EACCES ? slot_answer::denied : slot_answer::empty;
}

// A client end's socket connected to the door of the first listening
// instance of `address`, or -1 with Win32's error for the open in `error`:
// 2 when no slot holds an instance, 231 when no door takes the client, 5 when
// the caller may not connect to the name's sockets. The kernel answers every
// connect at once. The slots tried are those of the name's index, or every
// slot when there is no index to be read.
int connect_to_listening_instance(const pipe_address& address, std::uint32_t& error)
{
    error = os_error::file_not_found;
    posix::slot_index::slots candidates;
    switch (posix::slot_index::read(address, candidates)) {
    case posix::slot_index::found::no_directory:
        return -1;  // no instance of the name has ever been made, or all have closed
    case posix::slot_index::found::unreadable:
        candidates.set();
        break;
    case posix::slot_index::found::index:
        break;
    }
    if (candidates.none())
        return -1;
    // A socket whose connect failed is still unconnected and tries the next door.
    const int client = new_socket(SOCK_STREAM);
    if (client < 0)
        return -1;
    int probe = -1;
    slot_answer answer = slot_answer::empty;
    for (std::uint32_t index = 0; index < PIPE_MAX_INSTANCES; ++index) {
        if (!candidates[index])
            continue;
        answer = try_slot(address, index, client, probe);
        if (answer == slot_answer::taken || answer == slot_answer::denied)
            break;
        if (answer == slot_answer::busy)
            error = os_error::pipe_busy;
    }
    if (probe >= 0)
        ::close(probe);
    if (answer == slot_answer::taken)
        return client;
    if (answer == slot_answer::denied)
        error = os_error::access_denied;
    ::close(client);
    return -1;
}

// A handle for a new pipe end. Like Win32's creation calls, a success clears
// the last error.
handle new_handle(std::shared_ptr<posix::kernel_object> object)
{
    const handle h = handle_table::instance().insert(object);
    if (h == null_handle) {
        object->close();
        return invalid_handle;
    }
    set_last_error(os_error::success);
    return h;
}

// The channel behind a server or client end for `op`, or null with the error set.
std::shared_ptr<message_channel> channel_of(handle end, pipe_instance::operation op)
{
    const auto object = handle_table::instance().find(end);
    if (const auto instance = std::dynamic_pointer_cast<pipe_instance>(object))
        return instance->channel_for(op);
    if (const auto client = std::dynamic_pointer_cast<client_end>(object))
        return client->channel();
    set_last_error(os_error::invalid_handle);
    return nullptr;
}

}  // namespace

handle create_pipe_instance(const char* path, pipe_instance_kind kind)
{
    const auto address = pipe_address::of_path(path, pipe_address::purpose::create);
    if (!address)
        return invalid_handle;
    try {
        auto instance = pipe_instance::create(*address, kind);
        if (instance == nullptr)
            return invalid_handle;
        posix::pipe_service::instance().add(instance);
        return new_handle(std::move(instance));
    } catch (const std::exception&) {
        set_last_error(os_error::not_enough_memory);
        return invalid_handle;
    }
}

handle open_pipe(const char* path)
{
    const auto address = pipe_address::of_path(path, pipe_address::purpose::open);
    if (!address)
        return invalid_handle;
    std::uint32_t error = os_error::success;
    const int socket = connect_to_listening_instance(*address, error);
    if (socket < 0) {
        set_last_error(error);
        return invalid_handle;
    }
    const auto channel = message_channel::open(socket, message_channel::filled_by::reader);
    if (channel == nullptr)
        return invalid_handle;
    try {
        const handle end = new_handle(std::make_shared<client_end>(channel));
        if (end != invalid_handle)
            channel->announce_open_with_first_call();
        return end;
    } catch (const std::bad_alloc&) {
        channel->end(os_error::broken_pipe, std::nullopt);
        set_last_error(os_error::not_enough_memory);
        return invalid_handle;
    }
}

bool connect_pipe(handle server)
{
    const auto instance = posix::find_object<pipe_instance>(server);
    return instance != nullptr && instance->connect();
}

bool disconnect_pipe(handle server)
{
    const auto instance = posix::find_object<pipe_instance>(server);
    return instance != nullptr && instance->disconnect();
}

bool cancel_pipe_calls(handle server)
{
    const auto instance = posix::find_object<pipe_instance>(server);
    if (instance == nullptr)
        return false;
    instance->cancel_calls();
    return true;
}

bool peek_pipe(handle end, std::uint32_t& available)
{
    const auto channel = channel_of(end, pipe_instance::operation::peek);
    return channel != nullptr && channel->peek(available);
}

bool peek_pipe_message(handle end, std::uint32_t& left_in_message)
{
    const auto channel = channel_of(end, pipe_instance::operation::peek);
    return channel != nullptr && channel->peek_message(left_in_message);
}

bool read_pipe(handle end, void* buffer, std::uint32_t size, std::uint32_t& bytes_read)
{
    bytes_read = 0;
    const auto channel = channel_of(end, pipe_instance::operation::read);
    return channel != nullptr && channel->read(buffer, size, bytes_read);
}

// The emulation's reads are the same in both modes.
bool set_server_read_mode(handle server, server_read_mode)
{
    return posix::find_object<pipe_instance>(server) != nullptr;
}

bool read_pipe_if_waiting(handle server, void* buffer, std::uint32_t size, std::uint32_t& bytes_read,
                          server_read_mode)
{
    bytes_read = 0;
    const auto channel = channel_of(server, pipe_instance::operation::read);
    return channel != nullptr && channel->read_if_waiting(buffer, size, bytes_read);
}

bool write_pipe(handle end, const void* data, std::uint32_t size, std::uint32_t& bytes_written)
{
    bytes_written = 0;
    const auto channel = channel_of(end, pipe_instance::operation::write);
    return channel != nullptr && channel->write(data, size, bytes_written);
}

bool write_pipe_parts(handle end, const void* head, std::uint32_t head_size, const void* body,
                      std::uint32_t body_size, void*, std::uint32_t& bytes_written)
{
    bytes_written = 0;
    if (body_size > UINT32_MAX - head_size) {
        set_last_error(os_error::invalid_parameter);
        return false;
    }
    const auto channel = channel_of(end, pipe_instance::operation::write);
    return channel != nullptr && channel->write_parts(head, head_size, body, body_size, bytes_written);
}

}  // namespace vo::platform
