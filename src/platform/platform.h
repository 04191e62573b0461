// The operating-system services that the library uses, and nothing more.
//
// Every operation has the results of its Win32 counterpart, error numbers
// included: the Win32 backend is a thin layer over the real calls, and the
// POSIX backend emulates them. Failures set the calling thread's last error,
// which `last_error` reads, exactly where Win32 sets it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vo::platform {

// A pipe end or a thread. Integer-valued so that callers can keep a handle as
// the system reports it: a failed creation shows as 0 or as all-ones.
using handle = std::uintptr_t;
inline constexpr handle null_handle = 0;
inline constexpr handle invalid_handle = ~handle{0};

inline bool is_valid(handle h) { return h != null_handle && h != invalid_handle; }

std::uint32_t last_error();
void set_last_error(std::uint32_t error);

// Closes a pipe end or gives up a thread handle (the thread runs on).
// Fails with 6 for a handle that is not open.
bool close_handle(handle h);

// ---------------------------------------------------------------------------
// Named pipes, in message mode, one instance per create.
//
// `path` is the full pipe path, "\\.\pipe\" followed by the name; the system
// compares names without regard to case and refuses a path of 260 characters
// or more with 206 (an open of exactly 260 characters finds nothing: 2).
//
// A call blocked on a handle that another thread closes fails: a connect with
// 676, a read or write with 109.

// Whether two pipe names (what follows "\\.\pipe\") name one pipe: equal once
// the case of their letters is folded as the system folds it, every letter
// and not only ASCII's. Allocates nothing.
bool same_pipe_name(std::string_view first, std::string_view second);

// Whether a new instance must be its name's first.
enum class pipe_instance_kind {
    // Fails with 5 (ERROR_ACCESS_DENIED) while an instance of the name
    // exists in any process: a server that must be its name's only one.
    first,
    // Joins the instances that exist, where the account may add one.
    another,
};

// Creates one listening server instance: duplex, message type and read mode,
// blocking, 2 MiB buffers each way, no limit on instances. On Win32 the
// instance refuses clients of other machines and gets an access list that
// lets authenticated accounts connect, read and write but not add instances
// of the name (FILE_CREATE_PIPE_INSTANCE), and gives full control, adding
// instances included, only to the system account, the administrators and
// the process's own account (that last entry is left out when the process's
// token cannot be read; default security if the list cannot be built).
// Returns `invalid_handle` on failure.
handle create_pipe_instance(const char* path, pipe_instance_kind kind);

// One attempt to open a client end, read and write. Fails at once with 2 when
// no instance of the name exists and with 231 when none of them is listening.
// On Win32 the client lets a server that impersonates it identify it only
// (SecurityIdentification), never act as it.
// Returns `invalid_handle` on failure.
handle open_pipe(const char* path);

// Waits until a client connects to the instance. Fails with 535 when a client
// connected before the call (a success for the caller) and with 232 when that
// client has already closed its end again.
bool connect_pipe(handle server);

// Counts the bytes waiting to be read without removing them (0 when none).
// Fails with 109 once the other end has closed and nothing is left to read.
// An empty message counts nothing: with only empty messages waiting, the
// count is 0, as when nothing waits at all.
bool peek_pipe(handle end, std::uint32_t& available);

// Counts, as `peek_pipe` does, only what is left of the message at the front:
// the bytes that reading that message on still returns (0 when none waits).
// Each message is counted alone, whatever follows it, so that a reader can
// make room for exactly one message.
bool peek_pipe_message(handle end, std::uint32_t& left_in_message);

// Reads one message. A message larger than `size` fails with 234 after
// filling the buffer; the rest of it is what the next read returns. A server
// end reads message by message; a client end is in byte read mode on Win32,
// where a read may join messages.
// An empty message is read as 0 bytes, with success.
bool read_pipe(handle end, void* buffer, std::uint32_t size, std::uint32_t& bytes_read);

// How a server end's reads are made: a new instance's reads wait for a
// message; a reader that polls may put the end in the mode where they do not,
// for the length of a connection. Win32 switches the end itself: a read of
// an end in `no_wait` mode, `read_pipe` included, fails at once with 232 when
// no message waits, so a caller reads it with `read_pipe` only for the rest
// of a message that it has begun to read (a Win32 pipe has every message
// handed over whole, so that rest is always there). POSIX's reads need no
// switch: there the mode changes nothing, and `read_pipe` waits as ever.
enum class server_read_mode { blocking, no_wait };

// Puts a server end in `mode`. Its connect waits for a client only in
// blocking mode, so a caller puts the end back before it connects again.
bool set_server_read_mode(handle server, server_read_mode mode);

// Reads one message of a server end like `read_pipe`, but only if one is
// waiting, empty messages included: fails at once with 232 when none is, and
// with 109 once the other end has closed and nothing is left to read. This
// is how a reader tells an empty message from nothing at all. `mode` is the
// mode the caller has put the end in: in `no_wait` mode the call is the read
// alone. In blocking mode, where the system needs the end switched to a mode
// that does not wait for the read (Win32), the end is switched for the read
// and back, and a failure to switch it back fails the call with that error,
// and what was read is dropped: the caller ends the connection. A message
// whose first bytes have arrived is read to its end, or to `size` (234), as
// `read_pipe` reads it; so is one that the peek counts (on POSIX, one longer
// than the pipe buffer, whose writer still hands it over).
bool read_pipe_if_waiting(handle server, void* buffer, std::uint32_t size, std::uint32_t& bytes_read,
                          server_read_mode mode = server_read_mode::blocking);

// Writes one message. A server end holds one pipe buffer (2 MiB) of unread
// bytes, so a client's write returns once its message fits there and waits
// only while the server has not read enough. Fails with 233 after the server
// disconnected the instance and with 232 after the other end was closed.
bool write_pipe(handle end, const void* data, std::uint32_t size, std::uint32_t& bytes_written);

// Whether `write_pipe_parts` must join its parts in the caller's room first:
// a Win32 message is what one WriteFile writes, from one buffer, while the
// POSIX emulation sends the parts as they are.
#if defined(_WIN32)
inline constexpr bool write_parts_joined_in_room = true;
#else
inline constexpr bool write_parts_joined_in_room = false;
#endif

// Writes one message made of `head` followed by `body`, with the results and
// errors of `write_pipe` for their bytes joined; `bytes_written` counts both.
// Where `write_parts_joined_in_room`, the parts are first copied into
// `room`, which holds at least `head_size + body_size` bytes and which the
// caller can keep for many writes; elsewhere `room` is not used and may be
// null. Fails with 87 (nothing written) when the two sizes add up to more
// than 0xFFFFFFFF, or when a room is needed and none is given.
bool write_pipe_parts(handle end, const void* head, std::uint32_t head_size, const void* body,
                      std::uint32_t body_size, void* room, std::uint32_t& bytes_written);

// Ends the calls on a server end that other threads are making, as closing
// the end would, while the handle stays open, so that its value cannot be
// given to another object under a call that still holds it: a connect, peek,
// read or write waiting on the end fails with 995 (ERROR_OPERATION_ABORTED).
// For a close that may come while another thread is in a call on the end.
// On POSIX every later call on the end fails with 995 as well; on Win32 a
// call that begins after it is not ended, which a server's reads do not
// need: a Win32 pipe has every message handed over whole, so a read of a
// message that a peek counted never waits for its writer.
bool cancel_pipe_calls(handle server);

// Ends the instance's connection, so that it can connect again. Fails with
// 536 while the instance listens and with 233 when it is already
// disconnected.
bool disconnect_pipe(handle server);

// ---------------------------------------------------------------------------
// Threads.

#if defined(_WIN32)
#define VO_THREAD_PROC_CALL __stdcall
#else
#define VO_THREAD_PROC_CALL
#endif

using thread_proc = std::uint32_t(VO_THREAD_PROC_CALL*)(void* argument);

inline constexpr std::uint32_t suspend_count_failed = 0xFFFFFFFF;

// Starts `proc(argument)` on a new thread at once. The thread's id is stored
// in `*id` before the thread runs. Returns the thread's handle, or 0.
handle create_thread(thread_proc proc, void* argument, std::uint32_t* id);

// Suspend counts: each call returns the count before it, or
// `suspend_count_failed`. A thread that suspends itself returns from the call
// only once another thread has resumed it. Suspending a thread that has ended
// fails with 5; resuming one returns 0.
std::uint32_t suspend_thread(handle thread);
std::uint32_t resume_thread(handle thread);

// Waits until the thread has ended: its procedure has returned and nothing of
// it runs any more, the layer's own code included. Returns at once for a
// thread that has already ended; the handle stays open. A thread never waits
// for itself. Fails with 6 for a null handle (and, on POSIX, for one that is
// not an open thread handle).
bool wait_for_thread(handle thread);

// Ends a thread at once. Not offered on POSIX, where it fails with 50.
bool terminate_thread(handle thread, std::uint32_t exit_code);

// A handle that always means the calling thread; it need not be closed.
handle current_thread();
std::uint32_t current_thread_id();

void sleep_ms(std::uint32_t milliseconds);

// ---------------------------------------------------------------------------
// Processes.

// Has `forget` called in the child of a fork(), on its one thread, before
// fork returns there. The child has none of the parent's threads, and the
// objects that stand for the parent's pipes and threads are forgotten first,
// without closing or waking anything of the parent's; `forget` does the same
// for the caller's own. One function, registered again by a later call.
// Win32 has no fork: the function is never called.
void on_forked_child(void (*forget)());

// Told once the process is ending: the layer's process-wide objects are then
// kept to the end, for threads that still run. Nothing to keep on Win32.
void keep_process_objects_at_exit();

// ---------------------------------------------------------------------------
// Critical sections: mutual exclusion among the threads of one process,
// blocking, and re-entrant by the owner, who leaves as often as it entered.

struct critical_section {
#if defined(_WIN32)
    alignas(void*) unsigned char storage[sizeof(void*) == 8 ? 40 : 24];  // CRITICAL_SECTION
#else
    alignas(8) unsigned char storage[64];  // a recursive pthread mutex
#endif
};

void initialize_critical_section(critical_section& section);
void enter_critical_section(critical_section& section);
// Enters only if no other thread owns the section; true when it entered.
bool try_enter_critical_section(critical_section& section);
void leave_critical_section(critical_section& section);
void delete_critical_section(critical_section& section);

// ---------------------------------------------------------------------------
// Wake events: one thread waits until another tells it that something it
// waits for may have changed. Auto-reset: a signal wakes one wait, and a
// signal given while nobody waits is kept for the next wait, so that a
// waiter that checked its condition just before the signal does not miss it.
// Nothing is allocated, so nothing can fail.

struct wake_event {
#if defined(_WIN32)
    // CRITICAL_SECTION, CONDITION_VARIABLE, the flag
    alignas(void*) unsigned char storage[sizeof(void*) == 8 ? 56 : 32];
#else
    alignas(8) unsigned char storage[128];  // a pthread mutex, condition and the flag
#endif
};

void initialize_wake_event(wake_event& event);
void signal_wake_event(wake_event& event);
// Waits until the event is signalled, at most `timeout_ms`, and resets it.
// True when it was signalled, false when the time ran out.
bool wait_wake_event(wake_event& event, std::uint32_t timeout_ms);
void delete_wake_event(wake_event& event);

// ---------------------------------------------------------------------------
// Diagnostics.

// Hands a text to what shows a process's diagnostics: OutputDebugStringA on
// Win32, for a debugger or a viewer of debug output; standard error on
// POSIX, in one write.
void write_debug_output(const char* text);

// Writes `text` to the process's standard output if the stream takes it at
// once, and drops it otherwise: a pipe that is full or that nobody reads, or
// a terminal that takes no output, never holds the caller. The text goes
// straight to the system's stream, not through the C run time's buffer, whose
// lock a host thread blocked in its own output would hold; so it can come
// before text that the host has put in that buffer and not yet flushed.
// POSIX: a pipe, terminal or other device is written through a description
// of its own opened without waiting (the host's keeps its flags), a socket
// with a send that does not wait, a file as it is; a pipe that this process
// may not open again gets nothing. Win32: a pipe only when its free write
// quota holds the whole text (a host thread that fills the pipe between the
// look and the write can still make that write wait); a file or console as
// it is. True when the whole text was written.
bool write_standard_output_at_once(const char* text);

// ---------------------------------------------------------------------------
// Virtual memory.

inline constexpr std::size_t page_size = 4096;

// A new region of at least `size` bytes, in whole pages, at a page-aligned
// address, zero-filled, readable and writable; null on failure.
void* allocate_region(std::size_t size);

// A new region of at least `size` bytes, in whole pages, at a page-aligned
// address, that only takes address space: every page is inaccessible and
// counts towards no commit until `commit_pages` makes it usable. Null on
// failure, also when no free range of that size is left.
void* reserve_region(std::size_t size);

// Makes the pages that hold [`address`, `address` + `size`) of a region from
// `reserve_region` readable and writable, zero-filled and committed. Pages
// committed before are left as they are. Fails with 8 when the system cannot
// commit them.
bool commit_pages(void* address, std::size_t size);

// Makes the page at `page` inaccessible: every access to it faults.
bool protect_page_no_access(void* page);

// Gives back the whole region that `allocate_region` or `reserve_region`
// returned at `base`; every later access to it faults. The address counts by
// its page: one in the region's first page releases the region; one in a
// later page of a region, or in memory that no region holds, fails with 487
// and releases nothing; one where nothing is mapped fails with 87.
bool release_region(void* base);

}  // namespace vo::platform
