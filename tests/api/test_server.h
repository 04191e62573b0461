// A server started through the exports for one test, and the client ends
// that tests write raw bytes through (support/pipe_end.h writes them).
#pragma once

#include <VoPipe.h>

#include "common/pipe_constants.h"
#include "platform/platform.h"
#include "support/delivery_log.h"
#include "support/pipe_end.h"
#include "support/unique_name.h"

#include <cstdint>
#include <string>

namespace vo::test {

// Starts a server whose callback records into `log`; closes it at the end
// of the test unless the test has closed it.
class test_server {
public:
    test_server(const std::string& name, delivery_log& log)
        : m_name(name), m_status(InitPipeServer(name.c_str(), delivery_log::callback, &log))
    {
    }
    ~test_server()
    {
        if (m_status == 0 && !m_closed)
            ClosePipeServer(m_name.c_str());
    }
    test_server(const test_server&) = delete;
    test_server& operator=(const test_server&) = delete;

    std::uint32_t status() const { return m_status; }

    std::uint32_t close()
    {
        m_closed = true;
        return ClosePipeServer(m_name.c_str());
    }

private:
    std::string m_name;
    std::uint32_t m_status;
    bool m_closed = false;
};

inline std::uint32_t send_one_shot(const std::string& name, const std::string& bytes)
{
    return SendPipeMsg(name.c_str(), bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0);
}

// Opens a kept handle to `name` and sends `message` through it; true once
// `log`, the log of the server that takes the connection, has the message.
inline bool keep_connection(const std::string& name, delivery_log& log, const std::string& message)
{
    const std::size_t before = log.deliveries().size();
    return OpenPipe(name.c_str()) == 0 &&
           SendPipeMsg(name.c_str(), message.data(), static_cast<std::uint32_t>(message.size()), 1) == 0 &&
           log.wait_for(before + 1).size() == before + 1;
}

// A client end of `name`, opened on the platform layer.
inline pipe_end open_client(const std::string& name)
{
    return pipe_end(platform::open_pipe(pipe_path(name).c_str()));
}

}  // namespace vo::test
