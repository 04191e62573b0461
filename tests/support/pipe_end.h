// Owns a pipe end and closes it when the test is done with it.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <string>
#include <utility>

namespace vo::test {

class pipe_end {
public:
    pipe_end() = default;
    explicit pipe_end(platform::handle h) : m_handle(h) {}
    pipe_end(pipe_end&& other) noexcept : m_handle(std::exchange(other.m_handle, platform::invalid_handle)) {}
    pipe_end& operator=(pipe_end&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, platform::invalid_handle);
        }
        return *this;
    }
    ~pipe_end() { reset(); }

    operator platform::handle() const { return m_handle; }
    bool valid() const { return platform::is_valid(m_handle); }

    // Gives the end up without closing it.
    platform::handle release() { return std::exchange(m_handle, platform::invalid_handle); }

    // Closes the end now, so that the test can see what the other end gets.
    void reset()
    {
        if (valid())
            platform::close_handle(m_handle);
        m_handle = platform::invalid_handle;
    }

private:
    platform::handle m_handle = platform::invalid_handle;
};

// Writes `bytes` as one message through `end`; true when all were written.
inline bool write_raw(platform::handle end, const std::string& bytes)
{
    std::uint32_t written = 0;
    return platform::write_pipe(end, bytes.data(), static_cast<std::uint32_t>(bytes.size()), written) &&
           written == bytes.size();
}

}  // namespace vo::test
