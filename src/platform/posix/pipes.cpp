// Named pipes emulated over Unix-domain stream sockets.
//
// Every instance holds the presence of one of its name's slots and, while it
// listens, a door there that admits one client (pipe_instance.h). A client
// open asks only the kernel: it tries the slots in turn, connecting to the
// door of each slot that holds an instance, so that it is complete once a
// door takes it, whatever the server's process is doing, fails at once with
// 2 when no slot holds an instance, with 231 when no door takes it, and with
// 5 when the caller may not connect to the name's sockets.
#include "common/os_error.h"
#include "common/pipe_constants.h"
#include "platform/platform.h"
#include "platform/posix/handle_table.h"
#include "platform/posix/message_channel.h"
#include "platform/posix/pipe_address.h"
#include "platform/posix/pipe_instance.h"
#include "platform/posix/pipe_service.h"
#include "platform/posix/resumed_calls.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A client end's socket connected to the door of the first listening
// instance of `address`, or -1 with Win32's error for the open in `error`.
// The kernel answers every connect at once: a presence that no socket holds
// refuses it, or has no file (no instance in that slot); a door refuses it
// while the instance does not listen, and fails it with EAGAIN once a client
// waits there. A presence that the caller may not connect to is a pipe that
// it may not open.
int connect_to_listening_instance(const pipe_address& address, std::uint32_t& error)
{
    struct stat directory {};
    error = os_error::file_not_found;
    if (stat(address.directory().c_str(), &directory) != 0)
        return -1;  // no instance of the name has ever been made, or all have closed
    const int probe = new_socket(SOCK_DGRAM);
    if (probe < 0)
        return -1;
    int client = -1;
    for (std::uint32_t index = 0; index < PIPE_MAX_INSTANCES && client < 0; ++index) {
        socklen_t length = 0;
        const sockaddr_un presence = address.address(index, pipe_address::slot_file::presence, length);
        if (!connect_to(probe, presence, length)) {
            if (errno != EACCES)
                continue;
            error = os_error::access_denied;
            break;
        }
        error = os_error::pipe_busy;
        const sockaddr_un door = address.address(index, pipe_address::slot_file::door, length);
        client = new_socket(SOCK_STREAM);
        if (client < 0)
            break;
        if (!connect_to(client, door, length)) {
            ::close(client);
            client = -1;
        }
    }
    ::close(probe);
    return client;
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
