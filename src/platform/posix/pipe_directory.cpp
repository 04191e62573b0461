#include "platform/posix/pipe_directory.h"

#include "platform/posix/pipe_address.h"
#include "platform/posix/resumed_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace vo::platform::posix {
namespace {

constexpr mode_t directory_mode = 0711;

// Held, shared, while a thread of the process holds a directory's lock, and
// taken whole by a fork: a child forked under the lock would keep a
// descriptor of the locked directory, and with it the lock, for as long as
// it runs. The child, whose thread is not the one that took it, starts with
// a new one. Never destroyed: instances still open when the process's
// objects are destroyed at its exit give up their slots under it.
std::shared_mutex& directory_locks()
{
    static auto* const held = new std::shared_mutex;
    static const bool registered = pthread_atfork([] { held->lock(); }, [] { held->unlock(); },
                                                  [] { new (held) std::shared_mutex; }) == 0;
    static_cast<void>(registered);
    return *held;
}

// The directory at `path`, opened, if it is a directory (not a symlink to
// one) of this account that nobody else can write; -1 with errno EACCES when
// it is not, with ENOENT when nothing is there.
int open_own_directory(const char* path)
{
    const int descriptor = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        // A symlink (ELOOP), a file (ENOTDIR), another account's directory (EACCES).
        if (errno == ELOOP || errno == ENOTDIR)
            errno = EACCES;
        return -1;
    }
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(descriptor);
        errno = EACCES;
        return -1;
    }
    return descriptor;
}

// Whether the directory at `path` is still the one open at `descriptor`: an
// instance that closed may have removed it before the lock was had.
bool still_at(const char* path, int descriptor)
{
    struct stat opened {};
    struct stat there {};
    return fstat(descriptor, &opened) == 0 && lstat(path, &there) == 0 && opened.st_dev == there.st_dev &&
           opened.st_ino == there.st_ino;
}

bool lock(int descriptor)
{
    return resume_interrupted([&] { return flock(descriptor, LOCK_EX); }) == 0;
}

void close_keeping_errno(int descriptor)
{
    const int failure = errno;
    ::close(descriptor);
    errno = failure;
}

}  // namespace

std::optional<pipe_directory> pipe_directory::lock_to_create(const pipe_address& address)
{
    std::shared_lock guard(directory_locks());
    const char* const path = address.directory();
    // Repeats only when another process of the account removed the
    // directory between its making here and the lock.
    for (;;) {
        if (mkdir(path, directory_mode) != 0 && errno != EEXIST)
            return std::nullopt;
        const int descriptor = open_own_directory(path);
        if (descriptor < 0 && errno == ENOENT)
            continue;
        if (descriptor < 0)
            return std::nullopt;
        // The umask may have taken bits of a new directory's mode.
        if (fchmod(descriptor, directory_mode) != 0 || !lock(descriptor)) {
            close_keeping_errno(descriptor);
            return std::nullopt;
        }
        if (still_at(path, descriptor))
            return pipe_directory(descriptor, address, std::move(guard));
        ::close(descriptor);
    }
}

std::optional<pipe_directory> pipe_directory::lock_existing(const pipe_address& address)
{
    std::shared_lock guard(directory_locks());
    const char* const path = address.directory();
    const int descriptor = open_own_directory(path);
    if (descriptor < 0)
        return std::nullopt;
    if (!lock(descriptor) || !still_at(path, descriptor)) {
        ::close(descriptor);
        return std::nullopt;
    }
    return pipe_directory(descriptor, address, std::move(guard));
}

pipe_directory::pipe_directory(int descriptor, const pipe_address& address,
                               std::shared_lock<std::shared_mutex> fork_guard)
    : m_descriptor(descriptor), m_address(address), m_fork_guard(std::move(fork_guard))
{
}

pipe_directory::pipe_directory(pipe_directory&& other) noexcept
    : m_descriptor(other.m_descriptor), m_address(other.m_address), m_fork_guard(std::move(other.m_fork_guard))
{
    other.m_descriptor = -1;
}

pipe_directory::~pipe_directory()
{
    // Closing the only descriptor of the open directory ends the lock.
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

bool pipe_directory::presence_held(int probe, std::uint32_t index) const
{
    socklen_t length = 0;
    const sockaddr_un presence = m_address.address(index, pipe_address::slot_file::presence, length);
    const auto* const target = reinterpret_cast<const sockaddr*>(&presence);
    if (resume_interrupted([&] { return ::connect(probe, target, length); }) == 0)
        return true;
    // Anything but a socket that nobody holds, or no file at all, is taken
    // for an instance: a slot is only ever freed for a presence known dead.
    return errno != ECONNREFUSED && errno != ENOENT;
}

std::optional<pipe_directory::slots> pipe_directory::held_slots()
{
    // The listing reads a descriptor of its own, from the directory's start.
    const int listed = fcntl(m_descriptor, F_DUPFD_CLOEXEC, 0);
    DIR* const listing = listed < 0 ? nullptr : fdopendir(listed);
    if (listing == nullptr) {
        if (listed >= 0)
            close_keeping_errno(listed);
        return std::nullopt;
    }
    rewinddir(listing);
    slots with_files;
    slots with_presence;
    errno = 0;
    while (const dirent* const entry = readdir(listing)) {
        if (const auto slot = pipe_address::entry_of(entry->d_name)) {
            with_files.set(slot->index);
            if (slot->file == pipe_address::slot_file::presence)
                with_presence.set(slot->index);
        }
    }
    const int listing_failure = errno;
    closedir(listing);
    // A listing cut short could miss an instance.
    if (listing_failure != 0) {
        errno = listing_failure;
        return std::nullopt;
    }
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return std::nullopt;
    slots held;
    for (std::uint32_t index = 0; index < PIPE_MAX_INSTANCES; ++index)
        held[index] = with_presence[index] && presence_held(probe, index);
    ::close(probe);
    for (std::uint32_t index = 0; index < PIPE_MAX_INSTANCES; ++index) {
        if (with_files[index] && !held[index])
            clear_slot(index);
    }
    return held;
}

void pipe_directory::clear_slot(std::uint32_t index)
{
    for (const auto file : {pipe_address::slot_file::presence, pipe_address::slot_file::door,
                            pipe_address::slot_file::next})
        unlinkat(m_descriptor, pipe_address::name_of(index, file).data(), 0);
}

void pipe_directory::publish(const std::optional<slots>& held)
{
    if (held && held->any()) {
        const auto bytes = slot_index::encode(*held);
        // A new file: whatever was left at the name (a link to another file,
        // a FIFO) is removed, never written through.
        unlinkat(m_descriptor, slot_index::next_file_name, 0);
        const int file = openat(m_descriptor, slot_index::next_file_name,
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (file >= 0) {
            // The umask may have taken the bits that let other accounts read it.
            const bool written = fchmod(file, 0644) == 0 &&
                                 resume_interrupted([&] { return write(file, bytes.data(), bytes.size()); }) ==
                                     static_cast<ssize_t>(bytes.size());
            const bool closed = ::close(file) == 0;
            if (written && closed &&
                renameat(m_descriptor, slot_index::next_file_name, m_descriptor, slot_index::file_name) == 0)
                return;
        }
        unlinkat(m_descriptor, slot_index::next_file_name, 0);
    }
    unlinkat(m_descriptor, slot_index::file_name, 0);
}

void pipe_directory::remove_if_empty()
{
    // Fails with ENOTEMPTY while other instances' files are there.
    rmdir(m_address.directory());
}

}  // namespace vo::platform::posix
