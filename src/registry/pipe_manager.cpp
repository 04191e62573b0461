#include "registry/pipe_manager.h"

#include "api/export_boundary.h"
#include "common/os_error.h"
#include "common/status_codes.h"
#include "common/trace.h"
#include "registry/process_exit.h"
#include "threads/auto_locker.h"
#include "transport/callback_scope.h"
#include "transport/pipe.h"
#include "transport/pipe_handle_manager.h"

#include <algorithm>
#include <memory>
#include <new>

namespace {

// A handle's connection is lost when its write finds the pipe being closed
// (232) or not connected any more (233: its server disconnected the instance),
// or when the handle is not open at all.
bool connection_lost(std::uint32_t status)
{
    return status == vo::os_error::no_data || status == vo::os_error::pipe_not_connected ||
           vo::status_kind(status) == vo::status_kind(PIPE_ERR_HANDLE_NOT_OPEN);
}

// How long a callback waits for a kept handle that another thread writes
// through: as long as a one-shot send tries to open a busy pipe.
constexpr std::uint32_t callback_handle_wait_ms = 6000;
constexpr std::uint32_t handle_wait_poll_ms = 10;

// Both lists hold objects with a name(), owned by the registry. Every helper
// below needs the list's lock but `append`, which takes it, and
// `start_endpoint`, which runs without it.

// The first entry registered under `name`. Every lookup compares names as
// the pipe namespace does, without case: "foo" and "FOO" are one pipe, so
// the server or handle found under either is the one that reaches it.
template <class List>
typename List::iterator find_by_name(List& entries, std::string_view name)
{
    return std::find_if(entries.begin(), entries.end(),
                        [&](const auto& entry) { return vo::platform::same_pipe_name(entry->name(), name); });
}

bool is_claimed(const std::list<std::string_view>& claims, std::string_view name)
{
    return std::any_of(claims.begin(), claims.end(),
                       [&](std::string_view claimed) { return vo::platform::same_pipe_name(claimed, name); });
}

// A new endpoint started under `strPipe` into `started`; whatever it throws
// becomes a status, so that the caller always gives its claim back.
std::uint32_t start_endpoint(std::string_view strPipe, PFN_PIPE_CALLBACK lpfnCallBackFunc, void* lpParam,
                             CPipe*& started) noexcept
{
    return vo::status_of([&]() -> std::uint32_t {
        std::unique_ptr<CPipe> server(new (std::nothrow) CPipe);
        if (server == nullptr)
            return PIPE_ERR_NO_MEMORY;
        if (const std::uint32_t status = server->InitPipeServer(strPipe, lpfnCallBackFunc, lpParam); status != 0)
            return status;
        started = server.release();
        return 0;
    });
}

// Lists an entry once it has started or opened; until then `entry` destroys
// it on every way out.
template <class Entry>
void append(std::list<Entry*>& entries, vo::platform::critical_section& lock, std::unique_ptr<Entry>& entry)
{
    auto_locker locked(&lock);
    entries.push_back(entry.get());
    entry.release();
}

template <class Entry>
void remove_and_destroy(std::list<Entry*>& entries, typename std::list<Entry*>::iterator found)
{
    Entry* entry = *found;
    entries.erase(found);
    delete entry;
}

// A shared entry goes with its last holder.
template <class Entry>
void remove_and_destroy(std::list<std::shared_ptr<Entry>>& entries,
                        typename std::list<std::shared_ptr<Entry>>::iterator found)
{
    entries.erase(found);
}

// In the order of registration.
template <class List>
void destroy_all(List& entries)
{
    while (!entries.empty())
        remove_and_destroy(entries, entries.begin());
}

// Holds a kept handle's lock for one send, with its reopen. A host thread
// waits for the lock as long as another thread's write takes. A callback
// waits a limited time: the writer may be held by the callback's own
// server, which reads no more until that callback returns (a second large
// message through the handle behind one that the server holds at its
// bound), and would wait for the callback for ever.
class handle_send_lock {
public:
    explicit handle_send_lock(vo::platform::critical_section& lock) : m_lock(lock)
    {
        if (!vo::inside_callback()) {
            vo::platform::enter_critical_section(m_lock);
            m_held = true;
            return;
        }
        for (std::uint32_t waited = 0;; waited += handle_wait_poll_ms) {
            m_held = vo::platform::try_enter_critical_section(m_lock);
            if (m_held || waited >= callback_handle_wait_ms)
                return;
            vo::platform::sleep_ms(handle_wait_poll_ms);
        }
    }
    ~handle_send_lock()
    {
        if (m_held)
            vo::platform::leave_critical_section(m_lock);
    }
    handle_send_lock(const handle_send_lock&) = delete;
    handle_send_lock& operator=(const handle_send_lock&) = delete;

    bool held() const { return m_held; }

private:
    vo::platform::critical_section& m_lock;
    bool m_held = false;
};

}  // namespace

CPipeManager::CPipeManager()
{
    vo::platform::initialize_critical_section(m_csHandleList);
    vo::platform::initialize_critical_section(m_csPipeServerList);
}

CPipeManager::~CPipeManager()
{
    TraceMsg("CPipeManager::~CPipeManager() entry\n");
    // At process exit nothing is torn down and nothing waits: on Win32 the
    // servers' threads are gone and may have died holding any of the
    // library's locks, on Linux they run on but call back no more, and the
    // host's objects that a teardown's notices would reach may be gone. The
    // system closes every pipe end of the process, which peers see as their
    // connection's end; the locks stay, for the threads that still run.
    if (vo::process_exiting())
        return;
    {
        auto_locker lock(&m_csPipeServerList);
        TraceMsg("CPipeManager::~CPipeManager() m_PipeServerList.size() = %d\n",
                 static_cast<int>(m_PipeServerList.size()));
        destroy_all(m_PipeServerList);
    }
    {
        auto_locker lock(&m_csHandleList);
        TraceMsg("CPipeManager::~CPipeManager() m_HandleList.size() = %d\n", static_cast<int>(m_HandleList.size()));
        destroy_all(m_HandleList);
    }
    TraceMsg("CPipeManager::~CPipeManager() end\n");
    vo::platform::delete_critical_section(m_csPipeServerList);
    vo::platform::delete_critical_section(m_csHandleList);
}

void CPipeManager::forget_inherited()
{
    // Never destroyed: their teardown would signal and wait for the parent's.
    static auto* inherited_servers = new std::list<CPipe*>;
    static auto* inherited_handles = new std::list<std::shared_ptr<CPipeHandleManager>>;
    vo::platform::initialize_critical_section(m_csPipeServerList);
    vo::platform::initialize_critical_section(m_csHandleList);
    inherited_servers->splice(inherited_servers->end(), m_PipeServerList);
    m_StartingServerNames.clear();  // the starts of the parent's threads
    inherited_handles->splice(inherited_handles->end(), m_HandleList);
}

std::uint32_t CPipeManager::InitPipeServer(std::string_view strPipe, PFN_PIPE_CALLBACK lpfnCallBackFunc,
                                           void* lpParam)
{
    if (strPipe.empty() || lpfnCallBackFunc == nullptr)
        return vo::os_error::invalid_parameter;
    // A server is destroyed while the list's lock is held, and its teardown
    // waits for its callbacks: a callback that waited for that lock would
    // wait for itself.
    if (vo::inside_callback())
        return PIPE_ERR_POSSIBLE_DEADLOCK;
    vo::watch_for_process_exit();
    // The name is claimed before the start, which takes about a second, and
    // the list's lock is not held through it: a second start of the name,
    // from any thread, is refused at once, and other calls go on. Both list
    // nodes are made first, so that nothing can fail once the server runs.
    std::list<CPipe*> listed(1, nullptr);
    std::list<std::string_view> claim(1, strPipe);
    std::list<std::string_view>::iterator claimed;
    {
        auto_locker lock(&m_csPipeServerList);
        if (find_by_name(m_PipeServerList, strPipe) != m_PipeServerList.end() ||
            is_claimed(m_StartingServerNames, strPipe))
            return PIPE_ERR_SERVER_EXISTS;
        claimed = claim.begin();
        m_StartingServerNames.splice(m_StartingServerNames.end(), claim);
    }
    const std::uint32_t started = start_endpoint(strPipe, lpfnCallBackFunc, lpParam, listed.front());
    auto_locker lock(&m_csPipeServerList);
    m_StartingServerNames.erase(claimed);
    if (started == 0)
        m_PipeServerList.splice(m_PipeServerList.end(), listed);
    return started;
}

std::uint32_t CPipeManager::ClosePipeServer(std::string_view strPipe)
{
    if (strPipe.empty())
        return vo::os_error::invalid_parameter;
    // The teardown waits for the server's callbacks, the caller's own among
    // them if it is one.
    if (vo::inside_callback())
        return PIPE_ERR_POSSIBLE_DEADLOCK;
    auto_locker lock(&m_csPipeServerList);
    const auto found = find_by_name(m_PipeServerList, strPipe);
    if (found == m_PipeServerList.end())
        return PIPE_ERR_SERVER_NOT_FOUND;
    remove_and_destroy(m_PipeServerList, found);
    return 0;
}

std::uint32_t CPipeManager::SendPipeMsg(std::string_view strPipe, const void* lpData, std::uint32_t dwLen,
                                        std::int32_t bUseHandle)
{
    if (bUseHandle == 0)
        return CPipe::SendMsg(strPipe, lpData, dwLen, false);

    std::shared_ptr<CPipeHandleManager> handle;
    {
        auto_locker lock(&m_csHandleList);
        const auto found = find_by_name(m_HandleList, strPipe);
        if (found == m_HandleList.end())
            return PIPE_ERR_SEND_NO_HANDLE;
        handle = *found;
    }
    // One send at a time through a handle, and no write during its reopen.
    const handle_send_lock writing(handle->write_lock());
    if (!writing.held())
        return vo::os_error::pipe_busy;
    const std::uint32_t status = handle->SendMsg(lpData, dwLen);
    if (!connection_lost(status))
        return status;
    if (const std::uint32_t reopened = handle->OpenPipe(); reopened != 0)
        return reopened;
    return handle->SendMsg(lpData, dwLen);
}

std::uint32_t CPipeManager::OpenPipe(std::string_view strPipe)
{
    if (strPipe.empty())
        return vo::os_error::invalid_parameter;
    // A new handle that is not listed in the end closes the connection it
    // has opened, with the close signal.
    vo::watch_for_process_exit();
    std::shared_ptr<CPipeHandleManager> listed;
    if (const std::uint32_t opened = CPipeHandleManager::open(strPipe, listed); opened != 0)
        return opened;
    auto_locker lock(&m_csHandleList);
    m_HandleList.push_back(std::move(listed));
    return 0;
}

std::uint32_t CPipeManager::ClosePipeHandle(std::string_view strPipe)
{
    if (strPipe.empty())
        return vo::os_error::invalid_parameter;
    std::shared_ptr<CPipeHandleManager> removed;
    {
        auto_locker lock(&m_csHandleList);
        const auto found = find_by_name(m_HandleList, strPipe);
        if (found == m_HandleList.end())
            return PIPE_ERR_CLOSE_NO_HANDLE;
        removed = std::move(*found);
        m_HandleList.erase(found);
    }
    // Closed here, with its close signal, unless a send under way still
    // holds it: then at the end of that send.
    removed.reset();
    return 0;
}
