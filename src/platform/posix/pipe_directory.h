// The directory of a pipe name's instance sockets (pipe_address.h), opened
// and locked by this process.
//
// The directory belongs to the account that serves the name: owned by it,
// mode 0711, so that every account can reach the sockets in it (their files
// have mode 0666) while only the owner can list, add or remove them, and,
// since /tmp is sticky, remove or replace the directory itself. Whatever
// else is at the directory's path (another account's directory, a file, a
// symlink, a directory that others can write) refuses the create and is
// never followed.
//
// The processes of the account change a name's slots only under an
// exclusive flock of its directory. Under it, a slot whose presence refuses
// a connect was left by a process that ended without closing its instance:
// its files are removed and the slot is free again. An instance that closes
// removes its own files, and the directory once it is empty. Each change of
// the slots rewrites the directory's index of held slots (slot_index.h).
#pragma once

#include "platform/posix/slot_index.h"

#include <cstdint>
#include <optional>
#include <shared_mutex>

namespace vo::platform::posix {

class pipe_address;

class pipe_directory {
public:
    using slots = slot_index::slots;

    // The directory of `address`, made if there is none, opened and locked.
    // Null with errno EACCES when its path holds anything but a directory of
    // this account that only this account can change, else with the error
    // of the call that failed.
    static std::optional<pipe_directory> lock_to_create(const pipe_address& address);

    // The directory as it is, locked, for an instance that gives up its
    // slot: null when it is not there or is not this account's.
    static std::optional<pipe_directory> lock_existing(const pipe_address& address);

    pipe_directory(pipe_directory&& other) noexcept;
    pipe_directory& operator=(pipe_directory&&) = delete;
    ~pipe_directory();

    // The slots whose presence an instance holds; the files of every other
    // slot are removed. Null with errno when the directory cannot be listed
    // or no socket can be had to look.
    std::optional<slots> held_slots();

    // Removes the files of a slot that exist.
    void clear_slot(std::uint32_t index);

    // Makes `held` the index of the directory's held slots. Without them
    // (null), or when the index cannot be written, it is removed, so that
    // clients try every slot rather than miss one; with none held too.
    void publish(const std::optional<slots>& held);

    // Removes the directory if nothing is left in it.
    void remove_if_empty();

private:
    pipe_directory(int descriptor, const pipe_address& address, std::shared_lock<std::shared_mutex> fork_guard);

    // Whether the slot's presence takes a connect of `probe`.
    bool presence_held(int probe, std::uint32_t index) const;

    int m_descriptor;
    const pipe_address& m_address;
    std::shared_lock<std::shared_mutex> m_fork_guard;
};

}  // namespace vo::platform::posix
