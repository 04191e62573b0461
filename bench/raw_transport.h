// The same bytes over the system's own pipe with no library, as the floor of
// the library's figures: a Win32 named pipe in message mode with 2 MiB
// buffers, as the library creates it, or on Linux a Unix-domain stream socket
// file in /tmp with a length before every message, as the library's
// emulation uses.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// The message that ends a receiving role, over the library or the raw pipe.
inline constexpr char quit_text[] = "bench-quit";
inline constexpr std::uint32_t quit_length = sizeof quit_text - 1;
inline bool is_quit(const void* data, std::uint32_t length)
{
    return length == quit_length && std::memcmp(data, quit_text, length) == 0;
}

}  // namespace bench

namespace bench::raw {

inline constexpr std::uint32_t buffer_size = 0x200000;

// One listening instance, and the connection it accepts.
class server {
public:
    server() = default;
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    bool listen(const std::string& name);
    bool accept();  // waits for a client
    // One whole message into `buffer`; false once the client has gone.
    bool read_message(void* buffer, std::uint32_t size, std::uint32_t& length);
    // What a receiver must do at least to learn whether anything waits.
    bool peek(std::uint32_t& available);
    void end_connection();

private:
    std::string m_name;
    std::intptr_t m_listener = -1;    // Linux: listening socket; Windows: the instance
    std::intptr_t m_connection = -1;  // Linux: accepted socket
    bool m_connected = false;
};

class client {
public:
    client() = default;
    ~client() { close(); }
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // One attempt; false with the system's error in `error`.
    bool connect(const std::string& name, std::uint32_t& error);
    bool write_message(const void* data, std::uint32_t length);
    // One message of `head` followed by `body`, as the library writes a
    // chunk: gathered in one send on Linux; on Windows, where a message is
    // one WriteFile, joined first in a room that the client keeps.
    bool write_message_parts(const void* head, std::uint32_t head_length, const void* body,
                             std::uint32_t body_length);
    void close();

private:
    std::intptr_t m_end = -1;
#if defined(_WIN32)
    std::vector<unsigned char> m_room;
#endif
};

// A receiving role's loop over a listening raw server: its connections one
// after another, each message but the quit text handed to `arrived(length)`
// and `connection_ended()` called after each connection, until one carries the
// quit text. The role's exit code: 0 then, 4 when a connection cannot be had.
template <class Arrived, class Ended>
int receive_until_quit(server& listening, Arrived arrived, Ended connection_ended)
{
    const auto buffer = std::make_unique<std::uint8_t[]>(buffer_size);
    for (;;) {
        if (!listening.accept())
            return 4;
        bool quit = false;
        std::uint32_t length = 0;
        while (listening.read_message(buffer.get(), buffer_size, length)) {
            if (is_quit(buffer.get(), length))
                quit = true;
            else
                arrived(length);
        }
        listening.end_connection();
        if (quit)
            return 0;
        connection_ended();
    }
}

}  // namespace bench::raw
