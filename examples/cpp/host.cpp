// A VoPipe host in C++ on VoPipe.hpp: starts a server, sends it two messages
// through a client handle that it keeps open and one more one-shot, and
// checks that each came back whole and that both connections ended with the
// close signal.
//
//   cpp_host [PIPE-NAME]     without a name it makes one of its own
//
// Exits 0 when everything came back, 1 otherwise.
#include <VoPipe.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#define process_id _getpid
#else
#include <unistd.h>
#define process_id getpid
#endif

namespace {

const std::vector<std::string> messages{"one-shot: hello", "kept handle: first", "kept handle: second"};

// What the server's handler saw. The handler runs on several of the
// library's threads at once, so the inbox has a lock.
class inbox {
public:
    void add(const vo::pipe::message& m)
    {
        {
            const std::lock_guard lock(m_mutex);
            if (m.kind == vo::pipe::message_kind::data)
                m_received.emplace_back(m.bytes);  // the bytes are the library's until we return
            else
                m_end_errors.push_back(m.error);
        }
        m_changed.notify_all();
    }

    // Waits until every message and both ends of connection came, 30 s at most.
    bool wait_for_everything()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] {
            return m_received.size() >= messages.size() && m_end_errors.size() >= 2;
        });
    }

    // Each message once, in any order (the handlers may run at once), and
    // connections ended only by the close signal.
    bool came_back_whole()
    {
        const std::lock_guard lock(m_mutex);
        if (m_received.size() != messages.size())
            return false;
        for (const std::string& sent : messages)
            if (std::count(m_received.begin(), m_received.end(), sent) != 1)
                return false;
        return std::all_of(m_end_errors.begin(), m_end_errors.end(), [](std::uint32_t error) { return error == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_received;
    std::vector<std::uint32_t> m_end_errors;
};

}  // namespace

int main(int argc, char** argv)
{
    const std::string name = argc > 1 ? argv[1] : "vopipe-example-cpp-" + std::to_string(process_id());
    inbox received;
    try {
        // Declared after the inbox, so destroyed before it: the destructor
        // returns once the handler has run for the last time.
        const vo::pipe::server server(name, [&received](const vo::pipe::message& m) { received.add(m); });

        // A client opens with one attempt: right after another connection
        // the server is not listening yet (ERROR_PIPE_BUSY), while a one-shot
        // send tries again by itself. So the kept handle goes first.
        {
            vo::pipe::client kept(name);
            kept.send(messages[1]);
            kept.send(messages[2]);
        }  // the handle is closed here
        vo::pipe::send_one_shot(name, messages[0]);

        if (!received.wait_for_everything() || !received.came_back_whole()) {
            std::fprintf(stderr, "cpp_host: the messages did not all come back whole on '%s'\n", name.c_str());
            return 1;
        }
    } catch (const std::system_error& failure) {
        // e.g. "InitPipeServer 'x': PIPE_ERR_SERVER_EXISTS: a server of that name already exists"
        std::fprintf(stderr, "cpp_host: %s\n", failure.what());
        return 1;
    }
    std::printf("cpp_host: %u messages and 2 ends of connection came back whole on '%s'\n",
                static_cast<unsigned>(messages.size()), name.c_str());
    return 0;
}
