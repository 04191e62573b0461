#include "platform/posix/pipe_service.h"

#include "platform/posix/pipe_instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace vo::platform::posix {

pipe_service& pipe_service::instance()
{
    // Never destroyed: instances may still be open when the process exits.
    static auto* const service = new pipe_service;
    return *service;
}

pipe_service::pipe_service() : m_wake_event(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void pipe_service::wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t signalled = write(m_wake_event, &one, sizeof one);
}

void pipe_service::add(std::shared_ptr<pipe_instance> instance)
{
    if (m_wake_event < 0)
        throw std::system_error(EMFILE, std::generic_category());
    std::lock_guard lifecycle(m_lifecycle);
    {
        std::lock_guard lock(m_mutex);
        m_instances.push_back(std::move(instance));
        ++m_generation;
        m_stop = false;
    }
    if (!m_thread.joinable()) {
        try {
            m_thread = std::thread(&pipe_service::run, this);
        } catch (...) {
            std::lock_guard lock(m_mutex);
            m_instances.pop_back();
            throw;
        }
    } else {
        wake();
    }
}

void pipe_service::remove(const pipe_instance* instance)
{
    std::lock_guard lifecycle(m_lifecycle);
    std::unique_lock lock(m_mutex);
    std::erase_if(m_instances, [instance](const auto& listed) { return listed.get() == instance; });
    const std::uint64_t change = ++m_generation;
    const bool last = m_instances.empty();
    m_stop = last;
    wake();
    if (last) {
        lock.unlock();
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
            m_thread.join();
        m_thread = std::thread();
        return;
    }
    m_caught_up.wait(lock, [&] { return m_seen_generation >= change; });
}

void pipe_service::run()
{
    std::vector<std::shared_ptr<pipe_instance>> serving;
    std::vector<pollfd> waits;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stop)
                return;
            serving = m_instances;
            m_seen_generation = m_generation;
            m_caught_up.notify_all();
        }
        waits.assign(1, pollfd{m_wake_event, POLLIN, 0});
        for (const auto& instance : serving)
            waits.push_back(pollfd{instance->listening_socket(), POLLIN, 0});

        if (poll(waits.data(), waits.size(), -1) < 0)
            continue;
        if (waits[0].revents != 0) {
            std::uint64_t count;
            [[maybe_unused]] const ssize_t drained = read(m_wake_event, &count, sizeof count);
        }
        for (std::size_t i = 0; i < serving.size(); ++i) {
            if (waits[i + 1].revents == 0)
                continue;
            for (;;) {
                const int client = accept4(waits[i + 1].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (client < 0)
                    break;
                serving[i]->offer(client);
            }
        }
    }
}

}  // namespace vo::platform::posix
