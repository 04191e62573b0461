// How a host's process can end or split while the library runs: each case
// runs in a child process of its own, as a host would, and is judged by how
// that child ends and by what its callbacks saw.
#include <VoPipe.h>

#include "support/child_process.h"
#include "support/marker_file.h"
#include "support/shared_library.h"
#include "support/eventually.h"
#include "support/stalled_peer.h"
#include "support/unique_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace std::chrono_literals;
using vo::test::child_process;
using vo::test::marker_file;
using vo::test::shared_library;

// Starting 100 servers takes about 90 s on a loaded 2-core machine.
constexpr int child_deadline_ms = 300000;

// The exports, from a library that stays loaded until the process ends
// unless the routine unloads it itself.
struct exports {
    shared_library* library = new shared_library(VOPIPE_LIBRARY_FILE);
    PFN_INIT_PIPE_SERVER init = library->function<PFN_INIT_PIPE_SERVER>("InitPipeServer");
    PFN_CLOSE_PIPE_SERVER close = library->function<PFN_CLOSE_PIPE_SERVER>("ClosePipeServer");
    PFN_SEND_PIPE_MSG send = library->function<PFN_SEND_PIPE_MSG>("SendPipeMsg");
    PFN_OPEN_PIPE open = library->function<PFN_OPEN_PIPE>("OpenPipe");
    PFN_CLOSE_PIPE_HANDLE close_handle = library->function<PFN_CLOSE_PIPE_HANDLE>("ClosePipeHandle");

    bool loaded() const
    {
        return init != nullptr && close != nullptr && send != nullptr && open != nullptr && close_handle != nullptr;
    }
};

// --- A callback after the host's objects are gone --------------------------

// Set by the destructor of a static object of the host, made after the
// library was loaded, as in a host linked with it, and before the server
// starts: exit() destroys it before the library's own objects.
std::atomic<bool> host_object_gone{false};
std::string late_callback_token;

struct host_object {
    ~host_object() { host_object_gone.store(true); }
};

std::int32_t VOPIPE_CALL record_late_callback(std::uint32_t, const void*, std::uint32_t, const char*, void*)
{
    if (host_object_gone.load())
        marker_file::reach(late_callback_token);
    return 0;
}

// Starts `count` servers and returns from main with them running.
VO_CHILD_ROUTINE(exit_with_servers)
{
    late_callback_token = arguments.at(0);
    const int count = std::atoi(arguments.at(1).c_str());
    static exports library;
    static host_object object;
    if (!library.loaded())
        return 2;
    for (int i = 0; i < count; ++i) {
        const std::string name = arguments.at(2) + "_" + std::to_string(i);
        if (library.init(name.c_str(), record_late_callback, nullptr) != 0)
            return 3;
    }
    marker_file::reach(arguments.at(3));  // the servers run; the process ends now
    return 0;
}

// Gives the seconds from the child's last marker to its end.
double exit_seconds(int servers, const std::string& what)
{
    marker_file late(vo::test::unique_pipe_name(what + "_late"));
    marker_file running(vo::test::unique_pipe_name(what + "_running"));
    child_process child("exit_with_servers", {late.token(), std::to_string(servers),
                                              vo::test::unique_pipe_name(what), running.token()});
    EXPECT_TRUE(child.started());
    EXPECT_TRUE(running.wait(std::chrono::milliseconds(child_deadline_ms)));
    const auto ran = std::chrono::steady_clock::now();
    EXPECT_EQ(child.wait(child_deadline_ms), 0) << what;
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_FALSE(late.wait(0ms)) << what << ": a callback ran after the host's objects were gone";
    return std::chrono::duration<double>(ended - ran).count();
}

TEST(HostLifetime, ExitWithAServerOpenCallsNothingBackAfterTheHostsObjectsAreGone)
{
    exit_seconds(1, "one_server");
}

// A 32-bit process under Wine runs out of room for the threads of 100
// servers (five each) before the 100th starts; 60 is what it holds.
#if defined(_WIN32) && !defined(_WIN64)
constexpr int many_servers = 60;
#else
constexpr int many_servers = 100;
#endif

TEST(HostLifetime, ExitWithManyServersTakesAboutAsLongAsWithNone)
{
    const double none = exit_seconds(0, "no_servers");
    const double many = exit_seconds(many_servers, "many_servers");
    // Before: more than a minute on Linux. The bound is loose so that a
    // loaded machine passes; what it rules out is a wait per server.
    EXPECT_LT(many, none + 15.0) << "none: " << none << " s, " << many_servers << " servers: " << many << " s";
}

// --- Exit while a peer stalls -------------------------------------------------

std::int32_t VOPIPE_CALL ignore_deliveries(std::uint32_t, const void*, std::uint32_t, const char*, void*) { return 0; }

const char* stall_name(const testing::TestParamInfo<vo::test::stall>& info) { return vo::test::name_of(info.param); }

// Starts a server, has a client of its own process stall (the stall's index
// in every_stall) and stay connected, and returns from main with the server
// open: the exit must not wait for that connection.
VO_CHILD_ROUTINE(exit_while_a_peer_stalls)
{
    static exports library;
    if (!library.loaded())
        return 2;
    const std::string& name = arguments.at(0);
    if (library.init(name.c_str(), ignore_deliveries, nullptr) != 0)
        return 3;
    // Never destroyed, and no allocation that a leak check would report: its
    // end stays open to the very end of the process.
    alignas(vo::test::stalled_peer) static unsigned char peer_storage[sizeof(vo::test::stalled_peer)];
    const auto how = vo::test::every_stall[std::atoi(arguments.at(2).c_str())];
    auto* peer = new (peer_storage) vo::test::stalled_peer(name, how);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(peer->ready() && peer->all_taken()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!peer->ready() || !peer->all_taken())
        return 4;
    // Room for the receive thread to start reading the message.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    marker_file::reach(arguments.at(1));
    return 0;
}

// A marker's token is a file name: a parameterised test's name has slashes.
std::string marker_token(const std::string& what)
{
    std::string token = vo::test::unique_pipe_name(what);
    std::replace(token.begin(), token.end(), '/', '-');
    return token;
}

std::string index_of(vo::test::stall how)
{
    const auto* const found = std::find(std::begin(vo::test::every_stall), std::end(vo::test::every_stall), how);
    return std::to_string(found - std::begin(vo::test::every_stall));
}

class ExitWithAStalledPeer : public testing::TestWithParam<vo::test::stall> {};

TEST_P(ExitWithAStalledPeer, EndsTheProcess)
{
    if (!vo::test::possible_on_this_system(GetParam()))
        GTEST_SKIP() << "a Win32 pipe hands a message over whole: no writer can stop in its middle";
    marker_file stalled(marker_token("stalled"));
    child_process child("exit_while_a_peer_stalls",
                        {vo::test::unique_pipe_name(), stalled.token(), index_of(GetParam())});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(stalled.wait(std::chrono::milliseconds(child_deadline_ms)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(child.wait(20000), 0) << "the exit waited for the stalled peer";
    std::printf("the exit took %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

INSTANTIATE_TEST_SUITE_P(HostLifetime, ExitWithAStalledPeer, testing::ValuesIn(vo::test::every_stall), stall_name);

// A Python host (the vopipe package) closes its servers at exit, through
// ClosePipeServer: the close must end the connection of a peer that stalls.
// The host's script waits for the test's go, given once the test's own
// client has stalled.
#if defined(VOPIPE_PYTHON_PACKAGE_DIR)
constexpr const char* python_host_script = R"(
import os, sys, time, vopipe
server = vopipe.Server(sys.argv[1], lambda message: None)
open(sys.argv[2], "w").close()
deadline = time.monotonic() + 300
while not os.path.exists(sys.argv[3]) and time.monotonic() < deadline:
    time.sleep(0.01)
sys.exit(0)
)";

std::string marker_file_path(const std::string& token)
{
    const char* directory = std::getenv("TMPDIR");
    return std::string(directory != nullptr && *directory != '\0' ? directory : "/tmp") + "/" + token + ".reached";
}

VO_CHILD_ROUTINE(python_host_exits_on_go)
{
    setenv("PYTHONPATH", VOPIPE_PYTHON_PACKAGE_DIR, 1);
    setenv("VOPIPE_LIBRARY", VOPIPE_LIBRARY_FILE, 1);
    const std::string running = marker_file_path(arguments.at(1));
    const std::string go = marker_file_path(arguments.at(2));
    execl("/usr/bin/python3", "python3", "-c", python_host_script, arguments.at(0).c_str(), running.c_str(),
          go.c_str(), static_cast<char*>(nullptr));
    return 2;  // python3 could not be started
}
#endif

class PythonHostExitWithAStalledPeer : public testing::TestWithParam<vo::test::stall> {};

TEST_P(PythonHostExitWithAStalledPeer, EndsTheProcess)
{
#if !defined(VOPIPE_PYTHON_PACKAGE_DIR)
    GTEST_SKIP() << "the Python package runs on Linux builds without a sanitizer, whose run time the interpreter "
                    "does not load first";
#else
    const auto name = vo::test::unique_pipe_name();
    marker_file running(marker_token("python_running"));
    marker_file go(marker_token("python_go"));
    child_process child("python_host_exits_on_go", {name, running.token(), go.token()});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(running.wait(std::chrono::milliseconds(child_deadline_ms)));
    vo::test::stalled_peer peer(name, GetParam());
    ASSERT_TRUE(peer.ready());
    ASSERT_TRUE(vo::test::eventually([&] { return peer.all_taken(); }, std::chrono::seconds(20)));
    // Room for the host's receive thread to start reading the message.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(marker_file::reach(go.token()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(child.wait(20000), 0) << "the exit waited for the stalled peer";
    std::printf("the Python host's exit took %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
#endif
}

INSTANTIATE_TEST_SUITE_P(HostLifetime, PythonHostExitWithAStalledPeer, testing::ValuesIn(vo::test::every_stall),
                         stall_name);

// --- exit() inside a callback -----------------------------------------------

constexpr int status_from_callback = 42;

std::int32_t VOPIPE_CALL exit_from_callback(std::uint32_t code, const void*, std::uint32_t, const char*, void*)
{
    if (code == PIPE_MSG_DATA)
        std::exit(status_from_callback);
    return 0;
}

VO_CHILD_ROUTINE(exit_inside_callback)
{
    static exports library;
    if (!library.loaded())
        return 2;
    const std::string& name = arguments.at(0);
    if (library.init(name.c_str(), exit_from_callback, nullptr) != 0)
        return 3;
    if (library.send(name.c_str(), "bye", 3, 0) != 0)
        return 4;
    // Only the callback's exit ends this process within the parent's deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * child_deadline_ms));
    return 5;
}

TEST(HostLifetime, ExitInsideACallbackEndsTheProcessWithItsStatus)
{
    child_process child("exit_inside_callback", {vo::test::unique_pipe_name()});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(child_deadline_ms), status_from_callback);
}

#if !defined(_WIN32)

constexpr auto event_deadline = 60s;

// Whether `done` became true within the deadline.
bool wait_for(const std::function<bool()>& done)
{
    const auto until = std::chrono::steady_clock::now() + event_deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// --- Unloading while a temporary working thread writes to a full stdout ---

std::atomic<int> callbacks_running{0};
std::atomic<bool> callbacks_released{false};
std::atomic<bool> notice_delivered{false};

std::int32_t VOPIPE_CALL hold_callback(std::uint32_t code, const void*, std::uint32_t, const char*, void*)
{
    ++callbacks_running;
    if (code == PIPE_MSG_OFFLINE)
        notice_delivered.store(true);
    while (!callbacks_released.load())
        std::this_thread::sleep_for(1ms);
    return 0;
}

// Fills a pipe that becomes standard output until a write would block.
int fill_standard_output()
{
    int ends[2];
    if (pipe(ends) != 0)
        return -1;
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const char block[512] = {};
    while (write(ends[1], block, sizeof block) > 0) {
    }
    fcntl(ends[1], F_SETFL, 0);
    std::fflush(stdout);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    return ends[0];
}

VO_CHILD_ROUTINE(unload_with_full_stdout)
{
    const std::string& name = arguments.at(0);
    exports loaded;
    exports* library = &loaded;
    if (!library->loaded())
        return 2;
    if (library->init(name.c_str(), hold_callback, nullptr) != 0)
        return 3;
    // Five messages through a kept handle: four held in the callback by the
    // four workers, the server's bound, and the fifth waiting, read or still
    // in the pipe. The callbacks are let go as the close begins; the close
    // then hands over the message held at the bound, if one is, and the
    // connection's notice, within the bound: each to a worker back at rest
    // or, handed over before one is, to a temporary thread, whose line finds
    // standard output full.
    if (library->open(name.c_str()) != 0)
        return 4;
    for (int i = 0; i < 5; ++i)
        if (library->send(name.c_str(), "x", 1, 1) != 0)
            return 4;
    if (!wait_for([] { return callbacks_running.load() == 4; }))
        return 5;
    const int output = fill_standard_output();
    if (output < 0)
        return 6;
    std::atomic<bool> closing_begun{false};
    std::atomic<bool> all_delivered{false};
    std::thread releaser([&] {
        wait_for([&] { return closing_begun.load(); });
        callbacks_released.store(true);
        // The fifth message is delivered when the server had read it
        // before the close began, which it does at its own pace; the
        // connection's notice is delivered in any case, last.
        all_delivered.store(wait_for([] { return notice_delivered.load() && callbacks_running.load() >= 5; }));
    });

    // Output is drained once the close has returned: the close must not
    // wait for a reader of standard output. Only after the deadline is it
    // drained anyway, so that a close that waits fails instead of hanging.
    std::atomic<bool> closed{false};
    std::atomic<bool> drained_before_close{false};
    std::thread drainer([&] {
        const auto until = std::chrono::steady_clock::now() + event_deadline;
        while (!closed.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        drained_before_close.store(!closed.load());
        char sink[4096];
        while (read(output, sink, sizeof sink) > 0) {
        }
    });
    closing_begun.store(true);
    const std::uint32_t closing = library->close(name.c_str());
    closed.store(true);
    releaser.join();
    library->close_handle(name.c_str());
    const bool unloaded = library->library->unload();
    // A thread of the library that still ran would now run unmapped code.
    std::this_thread::sleep_for(2s);
    const int null_output = open("/dev/null", O_WRONLY);
    dup2(null_output, STDOUT_FILENO);  // ends the drainer's read
    drainer.join();
    delete library->library;
    if (!all_delivered.load())
        return 8;
    if (drained_before_close.load())
        return 9;
    return closing == 0 && unloaded ? 0 : 7;
}

TEST(HostLifetime, UnloadAfterCloseWhileATemporaryThreadWritesToAFullStdout)
{
    child_process child("unload_with_full_stdout", {vo::test::unique_pipe_name()});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(child_deadline_ms), 0)
        << "9: the close waited for a reader of standard output; 8: the connection's notice never came; 7: the close or "
           "the unload failed";
}

// --- fork() ---------------------------------------------------------------

std::atomic<int> parent_deliveries{0};
std::atomic<int> own_deliveries{0};

std::int32_t VOPIPE_CALL count_parent_delivery(std::uint32_t, const void*, std::uint32_t, const char*, void*)
{
    ++parent_deliveries;
    return 0;
}

std::int32_t VOPIPE_CALL count_own_delivery(std::uint32_t code, const void*, std::uint32_t, const char*, void*)
{
    if (code == PIPE_MSG_DATA)
        ++own_deliveries;
    return 0;
}

// The forked child's status, or -1 if it did not end within the deadline.
int wait_for_forked_child(pid_t child)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(child_deadline_ms / 2);
    for (;;) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() > until) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// What the forked child does: exit at once, or serve and send on its own.
int forked_child_body(const exports& library, const std::string& mode, const std::string& own_name)
{
    if (mode == "exit")
        std::exit(0);
    if (library.init(own_name.c_str(), count_own_delivery, nullptr) != 0)
        return 10;
    if (library.send(own_name.c_str(), "own", 3, 0) != 0)
        return 11;
    if (!wait_for([] { return own_deliveries.load() == 1; }))
        return 12;
    if (library.close(own_name.c_str()) != 0)
        return 13;
    std::exit(0);
}

VO_CHILD_ROUTINE(fork_with_server)
{
    static exports library;
    if (!library.loaded())
        return 2;
    const std::string& name = arguments.at(0);
    const std::string& mode = arguments.at(1);
    if (library.init(name.c_str(), count_parent_delivery, nullptr) != 0)
        return 3;
    const pid_t forked = fork();
    if (forked == 0)
        _exit(forked_child_body(library, mode, name + "_own"));
    if (forked < 0)
        return 4;
    const int forked_status = wait_for_forked_child(forked);
    if (forked_status != 0)
        return 20 + (forked_status < 0 ? 0 : forked_status);
    if (parent_deliveries.load() != 0)
        return 5;  // the child reached the parent's server
    // The parent's server still serves: one message and its end of connection.
    if (library.send(name.c_str(), "still", 5, 0) != 0)
        return 6;
    if (!wait_for([] { return parent_deliveries.load() == 2; }))
        return 7;
    return library.close(name.c_str()) == 0 ? 0 : 8;
}

class ForkTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ForkTest, TheChildForgetsTheParentsServerAndEndsAtOnce)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "TSan does not run threads in the child of a process with threads";
#endif
    child_process child("fork_with_server", {vo::test::unique_pipe_name(GetParam()), GetParam()});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(child_deadline_ms), 0)
        << "20: the forked child hung; 2x: it failed with x; 5: it reached the parent's server";
}

INSTANTIATE_TEST_SUITE_P(HostLifetime, ForkTest, ::testing::Values("exit", "own_server"));

std::atomic<bool> parent_callback_running{false};
std::atomic<bool> parent_callback_released{false};

std::int32_t VOPIPE_CALL hold_parent_callback(std::uint32_t code, const void*, std::uint32_t, const char*, void*)
{
    if (code != PIPE_MSG_DATA)
        return 0;
    parent_callback_running.store(true);
    wait_for([] { return parent_callback_released.load(); });
    return 0;
}

// The host forks while a callback of the parent's server runs on one of the
// library's threads; the child serves and sends on its own.
VO_CHILD_ROUTINE(fork_during_callback)
{
    static exports library;
    if (!library.loaded())
        return 2;
    const std::string& name = arguments.at(0);
    if (library.init(name.c_str(), hold_parent_callback, nullptr) != 0)
        return 3;
    if (library.send(name.c_str(), "held", 4, 0) != 0 || !wait_for([] { return parent_callback_running.load(); }))
        return 4;
    // The main thread forks, so that a leak check in the child still finds
    // what that thread holds.
    const pid_t forked = fork();
    if (forked == 0)
        _exit(forked_child_body(library, "own_server", name + "_own"));
    if (forked < 0)
        return 5;
    const int forked_status = wait_for_forked_child(forked);
    parent_callback_released.store(true);
    if (forked_status != 0)
        return 20 + (forked_status < 0 ? 0 : forked_status);
    return library.close(name.c_str()) == 0 ? 0 : 6;
}

TEST(HostLifetime, ChildForkedDuringACallbackServesAndClosesOnItsOwn)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "TSan does not run threads in the child of a process with threads";
#endif
    child_process child("fork_during_callback", {vo::test::unique_pipe_name()});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(child_deadline_ms), 0) << "20: the forked child crashed or hung; 2x: it failed with x";
}

// Holds a kept handle to the test's server, forks a child that only waits
// to be let go, and then waits to be killed, as a parent that dies.
VO_CHILD_ROUTINE(fork_with_kept_handle)
{
    static exports library;
    if (!library.loaded())
        return 2;
    const std::string& name = arguments.at(0);
    if (library.open(name.c_str()) != 0)
        return 3;
    const marker_file release(arguments.at(2));
    const pid_t forked = fork();
    if (forked == 0) {
        release.wait(std::chrono::milliseconds(child_deadline_ms));
        marker_file::reach(arguments.at(3));
        _exit(0);
    }
    if (forked < 0)
        return 4;
    marker_file::reach(arguments.at(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(child_deadline_ms));
    return 5;
}

std::atomic<int> kept_handle_notices{0};
std::atomic<int> kept_handle_messages{0};

std::int32_t VOPIPE_CALL count_kept_handle_delivery(std::uint32_t code, const void*, std::uint32_t, const char*,
                                                    void*)
{
    ++(code == PIPE_MSG_OFFLINE ? kept_handle_notices : kept_handle_messages);
    return 0;
}

// The parent holds a kept handle to this process's server and dies; its
// forked child lives on. The child holds no end of the parent's connection,
// so the server sees that connection end and takes the next client.
TEST(HostLifetime, ForkedChildKeepsNoEndOfTheParentsConnection)
{
    static exports library;
    ASSERT_TRUE(library.loaded());
    const std::string name = vo::test::unique_pipe_name();
    ASSERT_EQ(library.init(name.c_str(), count_kept_handle_delivery, nullptr), 0u);
    marker_file forked(vo::test::unique_pipe_name("forked"));
    marker_file release(vo::test::unique_pipe_name("release"));
    marker_file gone(vo::test::unique_pipe_name("gone"));
    {
        child_process parent("fork_with_kept_handle", {name, forked.token(), release.token(), gone.token()});
        ASSERT_TRUE(parent.started());
        ASSERT_TRUE(forked.wait(std::chrono::milliseconds(child_deadline_ms)));
        parent.kill();
    }
    EXPECT_TRUE(wait_for([] { return kept_handle_notices.load() == 1; }))
        << "the server saw the end of the dead parent's connection";
    EXPECT_EQ(library.send(name.c_str(), "next", 4, 0), 0u) << "the server takes the next client";
    EXPECT_TRUE(wait_for([] { return kept_handle_messages.load() == 1; }));
    marker_file::reach(release.token());
    EXPECT_TRUE(gone.wait(std::chrono::milliseconds(child_deadline_ms))) << "the forked child ended";
    EXPECT_EQ(library.close(name.c_str()), 0u);
}

#endif

}  // namespace
