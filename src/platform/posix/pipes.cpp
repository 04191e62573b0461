// Named pipes emulated over Unix-domain stream sockets.
//
// Every instance binds one address of its name's slots and its process's
// pipe service answers each client that connects there: taken, or busy. A
// client open tries the slots in turn, so it fails at once with 2 when no slot
// of the name is bound and with 231 when every bound one is busy.
#include "common/os_error.h"
#include "common/pipe_constants.h"
#include "platform/platform.h"
#include "platform/posix/handle_table.h"
#include "platform/posix/message_channel.h"
#include "platform/posix/pipe_address.h"
#include "platform/posix/pipe_instance.h"
#include "platform/posix/pipe_service.h"
#include "platform/posix/resumed_calls.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vo::platform {
namespace {

using posix::connect_answer;
using posix::handle_table;
using posix::message_channel;
using posix::pipe_address;
using posix::pipe_instance;

// How long a client waits for the answer of a process that holds an
// instance; only a process that is stopped or hung takes that long.
constexpr int answer_timeout_ms = 2000;

constexpr int listen_backlog = 64;

class client_end final : public posix::kernel_object {
public:
    explicit client_end(std::shared_ptr<message_channel> channel) : m_channel(std::move(channel)) {}

    const std::shared_ptr<message_channel>& channel() const { return m_channel; }

    // A read or write waiting on the connection ends as Win32 ends it.
    void close() override { m_channel->end(os_error::broken_pipe, std::nullopt); }

private:
    std::shared_ptr<message_channel> m_channel;
};

int new_socket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

enum class attempt {
    taken,             // the socket is now the client's end
    busy,              // an instance is there but does not listen
    absent,            // the instance went away while answering
    absent_unreached,  // no instance there; the socket can try again
};

// Connects to one slot and reads the answer of the instance there; the
// socket is the client's end when the instance took it.
attempt try_slot(int socket, const sockaddr_un& address, socklen_t length)
{
    const auto* const target = reinterpret_cast<const sockaddr*>(&address);
    if (posix::resume_interrupted([&] { return ::connect(socket, target, length); }) != 0)
        return errno == EAGAIN ? attempt::busy : attempt::absent_unreached;  // EAGAIN: its backlog is full
    pollfd answer_ready{socket, POLLIN, 0};
    if (posix::poll_resumed(&answer_ready, 1, answer_timeout_ms) <= 0)
        return attempt::busy;
    unsigned char answer = 0;
    if (posix::resume_interrupted([&] { return recv(socket, &answer, 1, 0); }) != 1)
        return attempt::absent;  // the instance was closed meanwhile
    return answer == static_cast<unsigned char>(connect_answer::accepted) ? attempt::taken : attempt::busy;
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

handle create_pipe_instance(const char* path)
{
    const auto address = pipe_address::of_path(path, pipe_address::purpose::create);
    if (!address)
        return invalid_handle;
    const int listening = new_socket();
    if (listening < 0) {
        set_last_error(os_error::not_enough_memory);
        return invalid_handle;
    }
    bool bound = false;
    for (std::uint32_t index = 0; index < PIPE_MAX_INSTANCES && !bound; ++index) {
        socklen_t length = 0;
        const sockaddr_un slot = address->slot(index, length);
        bound = bind(listening, reinterpret_cast<const sockaddr*>(&slot), length) == 0;
    }
    if (!bound || listen(listening, listen_backlog) != 0) {
        ::close(listening);
        set_last_error(bound ? os_error::not_enough_memory : os_error::pipe_busy);
        return invalid_handle;
    }
    try {
        auto instance = std::make_shared<pipe_instance>(listening);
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
    bool any_instance = false;
    int socket = -1;
    for (std::uint32_t index = 0; index < PIPE_MAX_INSTANCES; ++index) {
        // A socket whose connect was refused can try the next slot.
        if (socket < 0 && (socket = new_socket()) < 0)
            break;
        socklen_t length = 0;
        const sockaddr_un slot = address->slot(index, length);
        const attempt result = try_slot(socket, slot, length);
        if (result == attempt::absent_unreached)
            continue;
        if (result != attempt::taken) {
            ::close(socket);
            socket = -1;
            any_instance = any_instance || result == attempt::busy;
            continue;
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
    if (socket >= 0)
        ::close(socket);
    set_last_error(any_instance ? os_error::pipe_busy : os_error::file_not_found);
    return invalid_handle;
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

bool read_pipe_if_waiting(handle server, void* buffer, std::uint32_t size, std::uint32_t& bytes_read)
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

}  // namespace vo::platform
