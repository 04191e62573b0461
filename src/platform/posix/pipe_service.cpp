#include "platform/posix/pipe_service.h"

#include "platform/posix/message_channel.h"
#include "platform/posix/pipe_instance.h"
#include "platform/posix/resumed_calls.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/hold_points.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

namespace vo::platform::posix {
namespace {

// How soon the thread tries again to list what changed when it had no memory.
constexpr int retry_listing_ms = 10;

// Set on the service thread, which looks at its lists again by itself before
// it next waits: what it changes there needs no poke.
thread_local bool on_service_thread = false;

}  // namespace

pipe_service::pipe_service() : m_wake_event(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

pipe_service::~pipe_service()
{
    // Instances that nobody closed do not keep the thread beyond the end of
    // the process's or the library's static objects.
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    poke();
    if (m_thread.joinable())
        m_thread.join();
    if (m_wake_event >= 0)
        close(m_wake_event);
}

void pipe_service::poke()
{
    if (on_service_thread)
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t signalled =
        resume_interrupted([&] { return write(m_wake_event, &one, sizeof one); });
}

void pipe_service::add(std::shared_ptr<pipe_instance> instance)
{
    if (m_wake_event < 0)
        throw std::system_error(EMFILE, std::generic_category());
    std::lock_guard lifecycle(m_lifecycle);
    const pipe_instance* const added = instance.get();
    std::uint64_t change = 0;
    {
        std::lock_guard lock(m_mutex);
        m_instances.push_back(std::move(instance));
        change = ++m_generation;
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
        poke();
    }
    // An instance that the thread cannot list would never take a client.
    std::unique_lock lock(m_mutex);
    m_caught_up.wait(lock, [&] { return m_seen_generation >= change || m_failed_generation >= change; });
    if (m_seen_generation >= change)
        return;
    std::erase_if(m_instances, [added](const auto& listed) { return listed.get() == added; });
    ++m_generation;
    poke();
    throw std::bad_alloc();
}

void pipe_service::remove(const pipe_instance* instance)
{
    std::lock_guard lifecycle(m_lifecycle);
    std::unique_lock lock(m_mutex);
    std::erase_if(m_instances, [instance](const auto& listed) { return listed.get() == instance; });
    const std::uint64_t change = ++m_generation;
    const bool last = m_instances.empty();
    m_stop = last;
    poke();
    if (last) {
        lock.unlock();
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
            m_thread.join();
        m_thread = std::thread();
        return;
    }
    m_caught_up.wait(lock, [&] { return m_seen_generation >= change || m_removed_generation >= change; });
}

void pipe_service::serve(std::shared_ptr<message_channel> channel)
{
    std::lock_guard lock(m_mutex);
    m_channels.push_back(std::move(channel));
    ++m_generation;
    poke();
}

void pipe_service::unserve(const message_channel* channel)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_channels, [channel](const auto& listed) { return listed.get() == channel; });
    ++m_generation;
    poke();
}

void pipe_service::drop_removed(std::vector<std::shared_ptr<pipe_instance>>& instances,
                                std::vector<std::shared_ptr<message_channel>>& channels) const
{
    std::erase_if(instances, [this](const auto& instance) {
        return std::find(m_instances.begin(), m_instances.end(), instance) == m_instances.end();
    });
    std::erase_if(channels, [this](const auto& channel) {
        return std::find(m_channels.begin(), m_channels.end(), channel) == m_channels.end();
    });
}

void pipe_service::take_arrivals_of_unlisted(const std::vector<std::shared_ptr<message_channel>>& listed)
{
    for (const auto& channel : m_channels)
        if (std::find(listed.begin(), listed.end(), channel) == listed.end())
            channel->take_arrivals_for_service(true);
}

void pipe_service::run()
{
    on_service_thread = true;
    std::vector<std::shared_ptr<pipe_instance>> instances;
    std::vector<std::shared_ptr<message_channel>> channels;
    // The wake event first, then the instances' doors, then the connections;
    // empty until the first listing, since a listing always holds the event.
    std::vector<pollfd> waits;
    std::uint64_t listed_generation = 0;
    for (;;) {
        int timeout_ms = -1;
        {
            std::lock_guard lock(m_mutex);
            if (m_stop)
                return;
            // The lists change only as instances and connections come and go.
            if (waits.empty() || listed_generation != m_generation) {
                hold_points::pass(hold_points::point::service_listing);
                try {
                    // The lists keep their room: only growing past it
                    // allocates, and a reserve that fails changes nothing.
                    instances.reserve(m_instances.size());
                    channels.reserve(m_channels.size());
                    waits.reserve(1 + m_instances.size() + m_channels.size());
                    instances.assign(m_instances.begin(), m_instances.end());
                    channels.assign(m_channels.begin(), m_channels.end());
                    waits.resize(1 + instances.size() + channels.size());
                    listed_generation = m_seen_generation = m_generation;
                } catch (const std::bad_alloc&) {
                    // The old lists stay in use, less what has been removed,
                    // which needs no memory: the instance being added is
                    // refused, and a removal is done at once. A connection not
                    // listed yet may already have been served, and nothing of
                    // it needs memory: it is filled at each try until it is
                    // listed, never ended for this.
                    m_failed_generation = m_generation;
                    drop_removed(instances, channels);
                    // Shrinking allocates nothing.
                    if (!waits.empty())
                        waits.resize(1 + instances.size() + channels.size());
                    m_removed_generation = m_generation;
                    take_arrivals_of_unlisted(channels);
                    timeout_ms = retry_listing_ms;
                }
                m_caught_up.notify_all();
            }
        }
        // Without a first listing there is nothing to wait on but the retry.
        if (waits.empty()) {
            poll_resumed(nullptr, 0, timeout_ms);
            continue;
        }
        waits[0] = pollfd{m_wake_event, POLLIN, 0};
        // An instance that does not listen has no door, which poll passes over.
        for (std::size_t i = 0; i < instances.size(); ++i)
            waits[1 + i] = pollfd{instances[i]->door(), POLLIN, 0};
        // Poll passes over a negative descriptor: a connection whose inbox is
        // full is looked at again once a read makes room and pokes us.
        const std::size_t first_channel = 1 + instances.size();
        for (std::size_t i = 0; i < channels.size(); ++i)
            waits[first_channel + i] =
                pollfd{channels[i]->wants_data() ? channels[i]->socket() : -1, POLLIN | POLLRDHUP, 0};
        if (poll_resumed(waits.data(), waits.size(), timeout_ms) < 0)
            continue;
        if (waits[0].revents != 0) {
            std::uint64_t count;
            [[maybe_unused]] const ssize_t drained =
                resume_interrupted([&] { return read(m_wake_event, &count, sizeof count); });
        }
        for (std::size_t i = 0; i < instances.size(); ++i) {
            if (waits[1 + i].revents == 0)
                continue;
            hold_points::pass(hold_points::point::service_accepting);
            instances[i]->take_waiting_client();
        }
        for (std::size_t i = 0; i < channels.size(); ++i) {
            const short revents = waits[first_channel + i].revents;
            if (revents != 0)
                channels[i]->take_arrivals_for_service((revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0);
        }
    }
}

void pipe_service::forget_inherited()
{
    // Kept for good, never destroyed, and reachable for any leak check.
    static auto* inherited_instances = new std::vector<std::shared_ptr<pipe_instance>>;
    static auto* inherited_channels = new std::vector<std::shared_ptr<message_channel>>;
    new (&m_lifecycle) std::mutex;
    new (&m_mutex) std::mutex;
    new (&m_caught_up) std::condition_variable;
    new (&m_thread) std::thread;  // the parent's thread is not this process's
    for (auto& instance : m_instances) {
        instance->forget_in_forked_child();
        inherited_instances->push_back(std::move(instance));
    }
    for (auto& channel : m_channels) {
        channel->forget_in_forked_child();
        inherited_channels->push_back(std::move(channel));
    }
    m_instances.clear();
    m_channels.clear();
    m_generation = m_seen_generation = m_failed_generation = m_removed_generation = 0;
    m_stop = false;
    // The parent's service waits on the event it shares with this child.
    if (m_wake_event >= 0)
        close(m_wake_event);
    m_wake_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

}  // namespace vo::platform::posix
