// The process's pipe service: one thread that hands each instance of this
// process the client waiting at its door (the kernel has completed that
// client's open already), and that takes in what clients write to the
// instances' connections. It starts with the first instance and ends with
// the last.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vo::platform::posix {

class message_channel;
class pipe_instance;

class pipe_service {
public:
    static pipe_service& instance();

    pipe_service();
    ~pipe_service();
    pipe_service(const pipe_service&) = delete;
    pipe_service& operator=(const pipe_service&) = delete;

    // Starts serving the instance's door. Throws std::bad_alloc
    // or std::system_error when that is not possible.
    void add(std::shared_ptr<pipe_instance> instance);

    // Stops serving it; returns once the service thread no longer touches it.
    void remove(const pipe_instance* instance);

    // Fills the inbox of a server end's connection from now on, until
    // `unserve`. Throws std::bad_alloc.
    void serve(std::shared_ptr<message_channel> channel);
    void unserve(const message_channel* channel);

    // Makes the service look again at what it waits for; on the service
    // thread, which looks again before it next waits, it does nothing.
    void poke();

    // In a forked child, where the service thread did not come along: the
    // parent's instances and connections are let go, their sockets closed
    // in this process only, and the service starts afresh with the next
    // instance.
    void forget_inherited();

private:
    void run();
    // Takes out of the thread's lists, in place, what has been removed from
    // the service's own since. Allocates nothing. Needs m_mutex.
    void drop_removed(std::vector<std::shared_ptr<pipe_instance>>& instances,
                      std::vector<std::shared_ptr<message_channel>>& channels) const;
    // Fills the inboxes of the connections that `listed` does not hold: they
    // were added while the thread had no memory to list them. Needs m_mutex.
    void take_arrivals_of_unlisted(const std::vector<std::shared_ptr<message_channel>>& listed);

    std::mutex m_lifecycle;  // serialises starting and ending the thread
    std::thread m_thread;

    std::mutex m_mutex;
    std::condition_variable m_caught_up;
    std::vector<std::shared_ptr<pipe_instance>> m_instances;
    std::vector<std::shared_ptr<message_channel>> m_channels;
    std::uint64_t m_generation = 0;  // raised by every change of the list
    std::uint64_t m_seen_generation = 0;
    // The last generation that the thread had no memory to list.
    std::uint64_t m_failed_generation = 0;
    // The last generation whose removals the thread has done without listing.
    std::uint64_t m_removed_generation = 0;
    bool m_stop = false;
    int m_wake_event;
};

}  // namespace vo::platform::posix
