// Instances of one name held by two processes: a client is given whichever
// instance listens, wherever it lives, and an instance ends with its process;
// an open does not wait for another process to run or to answer.
#include "common/os_error.h"
#include "platform/platform.h"
#include "support/another_account.h"
#include "support/child_process.h"
#include "support/pipe_end.h"
#include "support/unique_name.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include "platform/posix/pipe_address.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace vp = vo::platform;
namespace err = vo::os_error;
using namespace std::chrono_literals;
using vo::test::pipe_path;
using vo::test::unique_pipe_name;

// Generous: a child process under Wine may take seconds to start.
constexpr auto deadline = 20s;
constexpr auto at_once = 1s;

// Exit codes of the child routines.
constexpr int child_ok = 0;
constexpr int child_setup_failed = 10;
constexpr int child_saw_wrong_traffic = 11;
constexpr int child_timed_out = 12;

using vo::test::pipe_end;

std::string control_name(const std::string& name) { return name + "-control"; }

bool write_text(vp::handle end, std::string_view text)
{
    std::uint32_t written = 0;
    return vp::write_pipe(end, text.data(), static_cast<std::uint32_t>(text.size()), written) && written == text.size();
}

std::optional<std::string> read_text(vp::handle end)
{
    char buffer[256];
    std::uint32_t count = 0;
    if (!vp::read_pipe(end, buffer, sizeof buffer, count))
        return std::nullopt;
    return std::string(buffer, count);
}

// A message that arrives in time, read without blocking past the deadline:
// the read starts only once a peek shows bytes waiting.
std::optional<std::string> receive(vp::handle end)
{
    const auto limit = std::chrono::steady_clock::now() + deadline;
    for (std::uint32_t available = 0; std::chrono::steady_clock::now() < limit; std::this_thread::sleep_for(10ms)) {
        if (!vp::peek_pipe(end, available))
            return std::nullopt;
        if (available > 0)
            return read_text(end);
    }
    return std::nullopt;
}

// The child's control pipe, opened as soon as the child has made it.
pipe_end open_control(const std::string& name)
{
    const auto path = pipe_path(control_name(name));
    const auto limit = std::chrono::steady_clock::now() + deadline;
    pipe_end control(vp::open_pipe(path.c_str()));
    while (!control.valid() && vp::last_error() == err::file_not_found && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(20ms);
        control = pipe_end(vp::open_pipe(path.c_str()));
    }
    return control;
}

struct timed_open {
    std::uint32_t error;  // 0 when the open succeeded
    bool at_once;
    bool operator==(const timed_open&) const = default;
};

std::ostream& operator<<(std::ostream& out, const timed_open& open)
{
    return out << "{error " << open.error << (open.at_once ? ", at once}" : ", slow}");
}

timed_open try_open(const std::string& path)
{
    const auto start = std::chrono::steady_clock::now();
    pipe_end client(vp::open_pipe(path.c_str()));
    const std::uint32_t error = client.valid() ? err::success : vp::last_error();
    return {error, std::chrono::steady_clock::now() - start < at_once};
}

// A child that the parent never releases still ends, so that the parent's
// wait for it cannot hang.
void end_child_after_deadline()
{
    std::thread([] {
        std::this_thread::sleep_for(deadline + 10s);
        std::_Exit(child_timed_out);
    }).detach();
}

bool connected(bool ok) { return ok || vp::last_error() == err::pipe_connected; }

// The child makes an instance of the name and its control pipe, answers the
// first client of its instance, and ends when the parent says so. Its
// handles are left open: they go with the process.
VO_CHILD_ROUTINE(answer_on_instance)
{
    end_child_after_deadline();
    const std::string& name = arguments.at(0);
    const vp::handle instance = vp::create_pipe_instance(pipe_path(name).c_str(), vp::pipe_instance_kind::another);
    const vp::handle control =
        vp::create_pipe_instance(pipe_path(control_name(name)).c_str(), vp::pipe_instance_kind::first);
    if (!vp::is_valid(instance) || !vp::is_valid(control) || !connected(vp::connect_pipe(control)))
        return child_setup_failed;
    if (!connected(vp::connect_pipe(instance)))
        return child_setup_failed;
    const auto request = read_text(instance);
    if (!request || !write_text(instance, "child answers " + *request))
        return child_saw_wrong_traffic;
    read_text(control);  // the parent's go-ahead, or its end closed
    return child_ok;
}

// The child makes an instance of the name and takes it with a client of its
// own, so that it is busy; at the parent's go-ahead it checks that no other
// client's bytes reached it and ends, its handles left open.
VO_CHILD_ROUTINE(hold_busy_instance)
{
    end_child_after_deadline();
    const std::string& name = arguments.at(0);
    const vp::handle instance = vp::create_pipe_instance(pipe_path(name).c_str(), vp::pipe_instance_kind::first);
    const vp::handle own_client = vp::open_pipe(pipe_path(name).c_str());
    if (!vp::is_valid(instance) || !vp::is_valid(own_client) || vp::connect_pipe(instance) ||
        vp::last_error() != err::pipe_connected)
        return child_setup_failed;
    const vp::handle control =
        vp::create_pipe_instance(pipe_path(control_name(name)).c_str(), vp::pipe_instance_kind::first);
    if (!vp::is_valid(control) || !connected(vp::connect_pipe(control)))
        return child_setup_failed;
    read_text(control);
    std::uint32_t available = 0;
    if (!vp::peek_pipe(instance, available) || available != 0)
        return child_saw_wrong_traffic;
    return child_ok;
}

TEST(PipeAcrossProcesses, ClientLandsOnTheChildsInstanceWhileTheParentsIsBusy)
{
    const auto name = unique_pipe_name();
    const auto path = pipe_path(name);
    pipe_end parent_instance(vp::create_pipe_instance(path.c_str(), vp::pipe_instance_kind::first));
    pipe_end parent_client(vp::open_pipe(path.c_str()));
    ASSERT_TRUE(parent_instance.valid() && parent_client.valid()) << vp::last_error();

    vo::test::child_process child("answer_on_instance", {name});
    ASSERT_TRUE(child.started());
    pipe_end control = open_control(name);
    ASSERT_TRUE(control.valid()) << "the child made no control pipe: " << vp::last_error();

    // Only the child's instance listens.
    pipe_end client(vp::open_pipe(path.c_str()));
    ASSERT_TRUE(client.valid()) << vp::last_error();
    ASSERT_TRUE(write_text(client, "ping"));
    EXPECT_EQ(receive(client), "child answers ping");
    std::uint32_t available = 0;
    EXPECT_TRUE(vp::peek_pipe(parent_instance, available));
    EXPECT_EQ(available, 0u) << "the client's message reached the parent's instance";

    EXPECT_EQ(try_open(path), (timed_open{err::pipe_busy, true}));
    parent_client.reset();
    parent_instance.reset();
    EXPECT_EQ(try_open(path), (timed_open{err::pipe_busy, true})) << "the child's instance is still there, busy";

    EXPECT_TRUE(write_text(control, "go"));
    EXPECT_EQ(child.wait(), child_ok);
    EXPECT_EQ(try_open(path), (timed_open{err::file_not_found, true}));
}

TEST(PipeAcrossProcesses, ClientLandsOnTheParentsInstanceWhileTheChildsIsBusy)
{
    const auto name = unique_pipe_name();
    const auto path = pipe_path(name);
    vo::test::child_process child("hold_busy_instance", {name});
    ASSERT_TRUE(child.started());
    pipe_end control = open_control(name);
    ASSERT_TRUE(control.valid()) << "the child made no control pipe: " << vp::last_error();
    EXPECT_EQ(try_open(path), (timed_open{err::pipe_busy, true}));

    pipe_end parent_instance(vp::create_pipe_instance(path.c_str(), vp::pipe_instance_kind::another));
    ASSERT_TRUE(parent_instance.valid()) << vp::last_error();
    pipe_end client(vp::open_pipe(path.c_str()));
    ASSERT_TRUE(client.valid()) << vp::last_error();
    ASSERT_TRUE(write_text(client, "to the parent"));
    ASSERT_EQ(receive(parent_instance), "to the parent");
    EXPECT_FALSE(vp::connect_pipe(parent_instance));
    EXPECT_EQ(vp::last_error(), err::pipe_connected);
    EXPECT_EQ(try_open(path), (timed_open{err::pipe_busy, true}));

    EXPECT_TRUE(write_text(control, "go"));
    EXPECT_EQ(child.wait(), child_ok);
    EXPECT_EQ(try_open(path), (timed_open{err::pipe_busy, true})) << "the parent's instance is still there, busy";
    client.reset();
    parent_instance.reset();
    EXPECT_EQ(try_open(path), (timed_open{err::file_not_found, true}));
}

// The child makes an instance of the name and its control pipe; at the
// parent's first word it takes the client of its instance and answers its
// request; at the second it ends.
VO_CHILD_ROUTINE(answer_when_told)
{
    end_child_after_deadline();
    const std::string& name = arguments.at(0);
    const vp::handle instance = vp::create_pipe_instance(pipe_path(name).c_str(), vp::pipe_instance_kind::first);
    const vp::handle control =
        vp::create_pipe_instance(pipe_path(control_name(name)).c_str(), vp::pipe_instance_kind::first);
    if (!vp::is_valid(instance) || !vp::is_valid(control) || !connected(vp::connect_pipe(control)))
        return child_setup_failed;
    if (read_text(control) != "go" || !connected(vp::connect_pipe(instance)))
        return child_setup_failed;
    const auto request = read_text(instance);
    if (!request || !write_text(instance, "child answers " + *request))
        return child_saw_wrong_traffic;
    read_text(control);
    return child_ok;
}

// Win32 completes the open of a listening instance whatever the server's
// process is doing; a stopped process (a debugger, SIGSTOP) neither takes
// the client later than that nor makes its busy instance look free.
TEST(PipeAcrossProcesses, OpenOfAnInstanceOfAStoppedProcessCompletesAtOnce)
{
    const auto name = unique_pipe_name();
    const auto path = pipe_path(name);
    vo::test::child_process child("answer_when_told", {name});
    ASSERT_TRUE(child.started());
    pipe_end control = open_control(name);
    ASSERT_TRUE(control.valid()) << "the child made no control pipe: " << vp::last_error();
    ASSERT_TRUE(child.suspend());

    const auto start = std::chrono::steady_clock::now();
    pipe_end client(vp::open_pipe(path.c_str()));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(client.valid()) << "the open of the stopped child's instance failed with " << vp::last_error();
    EXPECT_LT(took, at_once);
    EXPECT_EQ(try_open(path), (timed_open{err::pipe_busy, true})) << "the stopped child's instance is taken";
    ASSERT_TRUE(write_text(client, "ping"));

    ASSERT_TRUE(child.resume());
    EXPECT_TRUE(write_text(control, "go"));
    EXPECT_EQ(receive(client), "child answers ping");
    EXPECT_TRUE(write_text(control, "end"));
    EXPECT_EQ(child.wait(), child_ok);
}

#if !defined(_WIN32)

namespace vpp = vo::platform::posix;

// How many of a name's slots the silent process holds; the real instance
// then takes the next one.
constexpr std::uint32_t silent_slots = 20;

enum class binding {
    listening_door,        // a stream socket listening at the door, never accepting
    door_bound,            // a stream socket bound at the door that does not listen
    presence,              // the presence alone
    presence_full_door,    // the presence, and a door whose one place is taken
    presence_open_door,    // the presence and a listening door, never accepting: an instance that never reads
};

// Sockets that a process of the server's account binds in a name's
// directory and then never serves; their files go with them.
class silent_binder {
public:
    silent_binder(const vpp::pipe_address& address, binding how) : m_directory(address.directory())
    {
        if (mkdir(m_directory.c_str(), 0711) != 0)
            return;
        for (std::uint32_t index = 0; index < silent_slots; ++index) {
            const bool presence = how == binding::presence || how == binding::presence_full_door ||
                                  how == binding::presence_open_door;
            const bool door = how != binding::presence;
            socklen_t length = 0;
            const sockaddr_un held = address.address(index, vpp::pipe_address::slot_file::presence, length);
            if (presence && bind_at(SOCK_DGRAM, held, length) < 0)
                return;
            if (door) {
                const sockaddr_un at = address.address(index, vpp::pipe_address::slot_file::door, length);
                const int listening = bind_at(SOCK_STREAM, at, length);
                if (listening < 0)
                    return;
                if (how != binding::door_bound && listen(listening, how == binding::presence_full_door ? 0 : 64) != 0)
                    return;
                if (how == binding::presence_full_door) {
                    const int waiting = keep(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
                    if (waiting < 0 || connect(waiting, reinterpret_cast<const sockaddr*>(&at), length) != 0)
                        return;
                }
            }
        }
        m_complete = true;
    }
    ~silent_binder()
    {
        for (const int socket : m_sockets)
            ::close(socket);
        for (const auto& file : m_files)
            unlink(file.c_str());
        rmdir(m_directory.c_str());
    }
    silent_binder(const silent_binder&) = delete;
    silent_binder& operator=(const silent_binder&) = delete;

    bool complete() const { return m_complete; }

private:
    int keep(int socket)
    {
        if (socket >= 0)
            m_sockets.push_back(socket);
        return socket;
    }
    int bind_at(int type, const sockaddr_un& at, socklen_t length)
    {
        const int socket = keep(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
        if (socket < 0 || bind(socket, reinterpret_cast<const sockaddr*>(&at), length) != 0)
            return -1;
        m_files.emplace_back(at.sun_path);
        return socket;
    }

    std::string m_directory;
    std::vector<int> m_sockets;
    std::vector<std::string> m_files;
    bool m_complete = false;
};

// Whether a client takes the listening instance before the deadline: a peek
// fails with 230 until then.
bool taken_in_time(vp::handle instance)
{
    const auto limit = std::chrono::steady_clock::now() + deadline;
    std::uint32_t available = 0;
    while (!vp::peek_pipe(instance, available) && vp::last_error() == err::bad_pipe) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return connected(vp::connect_pipe(instance));
}

#endif

// A process of the server's own account can bind sockets in the name's
// directory. One that does and then stays silent holds no open: the open
// still completes at once, on the real instance, or, when the silent process
// made what an instance makes, on that one, as Win32 gives a client an
// instance that never reads. (A door without a presence is a dead
// instance's: the create removes it.)
TEST(PipeAcrossProcesses, OpenIsNotHeldByASilentProcessAtTheNamesAddresses)
{
#if defined(_WIN32)
    GTEST_SKIP() << "a Win32 pipe name has no addresses that another process can bind: its instances are made "
                    "only by CreateNamedPipe, and the system completes every open";
#else
    struct silent_case {
        const char* name;
        binding how;
        bool reaches_the_instance;
    };
    const silent_case cases[] = {
        {"listening-doors", binding::listening_door, true},
        {"bound-doors", binding::door_bound, true},
        {"presences", binding::presence, true},
        {"presences-and-full-doors", binding::presence_full_door, true},
        {"instance-look-alikes", binding::presence_open_door, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = pipe_path(unique_pipe_name() + "-" + c.name);
        const auto address = vpp::pipe_address::of_path(path.c_str(), vpp::pipe_address::purpose::open);
        ASSERT_TRUE(address.has_value());
        silent_binder silent(*address, c.how);
        ASSERT_TRUE(silent.complete());
        pipe_end instance(vp::create_pipe_instance(path.c_str(), vp::pipe_instance_kind::another));
        ASSERT_TRUE(instance.valid()) << vp::last_error();

        const auto start = std::chrono::steady_clock::now();
        pipe_end client(vp::open_pipe(path.c_str()));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(client.valid()) << vp::last_error();
        EXPECT_LT(took, at_once);
        std::uint32_t available = 0;
        if (c.reaches_the_instance) {
            ASSERT_TRUE(write_text(client, "to the instance"));
            ASSERT_TRUE(taken_in_time(instance)) << "the client did not reach the real instance";
            EXPECT_EQ(receive(instance), "to the instance");
        } else {
            EXPECT_FALSE(vp::peek_pipe(instance, available));
            EXPECT_EQ(vp::last_error(), err::bad_pipe) << "the real instance should still listen";
        }
    }
#endif
}

#if !defined(_WIN32)

// Where a process of another account may change files in the name's
// directory: bind a socket there, or remove an instance's presence. Each
// gives its errno, 0 when it could.
std::string what_another_account_changes(const vpp::pipe_address& address)
{
    socklen_t length = 0;
    const sockaddr_un added = address.address(200, vpp::pipe_address::slot_file::presence, length);
    const int bound = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int bind_error = bind(bound, reinterpret_cast<const sockaddr*>(&added), length) == 0 ? 0 : errno;
    ::close(bound);
    const sockaddr_un removed = address.address(0, vpp::pipe_address::slot_file::presence, length);
    const int unlink_error = unlink(removed.sun_path) == 0 ? 0 : errno;
    return std::to_string(bind_error) + " " + std::to_string(unlink_error);
}

// As another account: holds the served instance of the name busy with an
// idle client end, tries to add instances of the name and to change its
// directory, tells the parent what it got, and writes to the served
// instance once the parent has tried its sends.
VO_CHILD_ROUTINE(stranger_beside_a_served_name)
{
    end_child_after_deadline();
    if (!vo::test::become_another_account())
        return child_setup_failed;
    const auto path = pipe_path(arguments.at(0));
    const auto address = vpp::pipe_address::of_path(path.c_str(), vpp::pipe_address::purpose::create);
    pipe_end occupant(vp::open_pipe(path.c_str()));
    pipe_end control(vp::open_pipe(pipe_path(control_name(arguments.at(0))).c_str()));
    if (!address || !occupant.valid() || !control.valid())
        return child_setup_failed;
    // An instance that is made all the same listens until the child ends.
    pipe_end first(vp::create_pipe_instance(path.c_str(), vp::pipe_instance_kind::first));
    const std::uint32_t first_error = first.valid() ? err::success : vp::last_error();
    pipe_end another(vp::create_pipe_instance(path.c_str(), vp::pipe_instance_kind::another));
    const std::uint32_t another_error = another.valid() ? err::success : vp::last_error();
    const std::string report = std::to_string(first_error) + " " + std::to_string(another_error) + " " +
                               what_another_account_changes(*address);
    if (!write_text(control, report) || read_text(control) != "sent")
        return child_setup_failed;
    return write_text(occupant, "from another account") ? child_ok : child_saw_wrong_traffic;
}

#endif

// Any local account may open a served name, read and write; only the
// serving account can add instances of it. Another account's creates are
// refused with 5, and it can neither bind nor remove a socket in the name's
// directory: while its idle client end holds the only instance busy, every
// send of the server's account finds the name busy, and once it has gone
// every send reaches the server's account's instance.
TEST(PipeAcrossProcesses, AnotherAccountOpensTheNameButCanNeitherServeItNorTakeItsMessages)
{
#if defined(_WIN32)
    GTEST_SKIP() << vo::test::why_no_other_account();
#else
    if (const char* why = vo::test::why_no_other_account())
        GTEST_SKIP() << why;
    constexpr int sends = 20;
    const auto name = unique_pipe_name();
    const auto path = pipe_path(name);
    pipe_end served(vp::create_pipe_instance(path.c_str(), vp::pipe_instance_kind::first));
    pipe_end control(vp::create_pipe_instance(pipe_path(control_name(name)).c_str(), vp::pipe_instance_kind::first));
    ASSERT_TRUE(served.valid() && control.valid()) << vp::last_error();

    vo::test::child_process stranger("stranger_beside_a_served_name", {name});
    ASSERT_TRUE(stranger.started());
    ASSERT_TRUE(taken_in_time(control)) << "the other account opened no control pipe: " << stranger.wait();
    const std::string denied = std::to_string(err::access_denied);
    const std::string refused = std::to_string(EACCES);
    EXPECT_EQ(receive(control), denied + " " + denied + " " + refused + " " + refused)
        << "its first and other instance, its bind and its removal in the name's directory";
    int taken_elsewhere = 0;
    for (int i = 0; i < sends; ++i) {
        pipe_end client(vp::open_pipe(path.c_str()));
        taken_elsewhere += client.valid() ? 1 : 0;
        EXPECT_TRUE(client.valid() || vp::last_error() == err::pipe_busy) << vp::last_error();
    }
    EXPECT_EQ(taken_elsewhere, 0) << "an instance of the other account took the sends";
    EXPECT_TRUE(write_text(control, "sent"));
    EXPECT_EQ(stranger.wait(), child_ok);

    EXPECT_EQ(receive(served), "from another account");
    served.reset();
    for (int i = 0; i < sends; ++i) {
        const std::string message = "send " + std::to_string(i);
        pipe_end instance(vp::create_pipe_instance(path.c_str(), vp::pipe_instance_kind::first));
        ASSERT_TRUE(instance.valid()) << vp::last_error();
        pipe_end client(vp::open_pipe(path.c_str()));
        ASSERT_TRUE(client.valid()) << vp::last_error();
        ASSERT_TRUE(write_text(client, message));
        EXPECT_EQ(receive(instance), message);
    }
#endif
}

#if !defined(_WIN32)

// As another account: takes the name first, by its directory alone or by
// an instance that its own client holds busy, so that no open finds it
// listening; keeps it until the parent says so.
VO_CHILD_ROUTINE(stranger_holding_a_name)
{
    end_child_after_deadline();
    if (!vo::test::become_another_account())
        return child_setup_failed;
    const auto path = pipe_path(arguments.at(0));
    const auto address = vpp::pipe_address::of_path(path.c_str(), vpp::pipe_address::purpose::create);
    const bool directory_alone = arguments.at(1) == "directory";
    pipe_end instance;
    pipe_end own_client;
    if (!address)
        return child_setup_failed;
    if (directory_alone) {
        if (mkdir(address->directory(), 0711) != 0)
            return child_setup_failed;
    } else {
        instance = pipe_end(vp::create_pipe_instance(path.c_str(), vp::pipe_instance_kind::first));
        own_client = pipe_end(vp::open_pipe(path.c_str()));
        if (!instance.valid() || !own_client.valid() || !connected(vp::connect_pipe(instance)))
            return child_setup_failed;
    }
    pipe_end control(vp::open_pipe(pipe_path(control_name(arguments.at(0))).c_str()));
    if (!control.valid() || !write_text(control, "held") || read_text(control) != "tried")
        return child_setup_failed;
    if (directory_alone)
        rmdir(address->directory());
    return child_ok;
}

#endif

// A name that another account took first stays taken, as on Win32: this
// account can make no instance of it, first or another, while the other
// account holds it, by its name's directory alone or by a busy instance.
TEST(PipeAcrossProcesses, NameThatAnotherAccountTookFirstRefusesEveryInstance)
{
#if defined(_WIN32)
    GTEST_SKIP() << vo::test::why_no_other_account();
#else
    if (const char* why = vo::test::why_no_other_account())
        GTEST_SKIP() << why;
    for (const char* held_by : {"directory", "busy-instance"}) {
        SCOPED_TRACE(held_by);
        const auto name = unique_pipe_name(held_by);
        const auto path = pipe_path(name);
        pipe_end control(
            vp::create_pipe_instance(pipe_path(control_name(name)).c_str(), vp::pipe_instance_kind::first));
        ASSERT_TRUE(control.valid()) << vp::last_error();
        vo::test::child_process stranger("stranger_holding_a_name", {name, held_by});
        ASSERT_TRUE(stranger.started());
        ASSERT_TRUE(taken_in_time(control)) << "the other account opened no control pipe: " << stranger.wait();
        ASSERT_EQ(receive(control), "held");

        for (const auto kind : {vp::pipe_instance_kind::first, vp::pipe_instance_kind::another}) {
            pipe_end refused(vp::create_pipe_instance(path.c_str(), kind));
            EXPECT_FALSE(refused.valid());
            EXPECT_EQ(vp::last_error(), err::access_denied);
        }
        EXPECT_TRUE(write_text(control, "tried"));
        EXPECT_EQ(stranger.wait(), child_ok);
        pipe_end once_free(vp::create_pipe_instance(path.c_str(), vp::pipe_instance_kind::first));
        EXPECT_TRUE(once_free.valid()) << "once the other account has gone: " << vp::last_error();
    }
#endif
}

// Makes an instance of the name and its control pipe, and ends once told,
// or is killed, with both still open.
VO_CHILD_ROUTINE(instance_until_told)
{
    end_child_after_deadline();
    const std::string& name = arguments.at(0);
    const vp::handle instance = vp::create_pipe_instance(pipe_path(name).c_str(), vp::pipe_instance_kind::first);
    const vp::handle control =
        vp::create_pipe_instance(pipe_path(control_name(name)).c_str(), vp::pipe_instance_kind::first);
    if (!vp::is_valid(instance) || !vp::is_valid(control) || !connected(vp::connect_pipe(control)))
        return child_setup_failed;
    return read_text(control) == "end" ? child_ok : child_setup_failed;
}

#if !defined(_WIN32)

bool exists(const std::string& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

#endif

// A process that is killed leaves its instances' socket files in the name's
// directory. The next create of the same account finds them dead and takes
// their slot; the directory goes with the last instance that closes.
TEST(PipeAcrossProcesses, KilledProcessesInstanceIsClearedByTheNextCreate)
{
#if defined(_WIN32)
    GTEST_SKIP() << "a Win32 pipe instance ends with its process and leaves nothing behind";
#else
    const auto name = unique_pipe_name();
    const auto path = pipe_path(name);
    const auto address = vpp::pipe_address::of_path(path.c_str(), vpp::pipe_address::purpose::create);
    ASSERT_TRUE(address.has_value());
    socklen_t length = 0;
    const std::string left_presence = address->address(0, vpp::pipe_address::slot_file::presence, length).sun_path;
    {
        vo::test::child_process killed("instance_until_told", {name});
        ASSERT_TRUE(killed.started());
        pipe_end control = open_control(name);
        ASSERT_TRUE(control.valid()) << "the child made no control pipe: " << vp::last_error();
        EXPECT_EQ(killed.kill(), vo::test::child_process::killed);
    }
    ASSERT_TRUE(exists(left_presence)) << "the killed process left nothing to clear";
    EXPECT_EQ(try_open(path), (timed_open{err::file_not_found, true}));

    for (const auto& at : {path, pipe_path(control_name(name))}) {
        SCOPED_TRACE(at);
        pipe_end instance(vp::create_pipe_instance(at.c_str(), vp::pipe_instance_kind::first));
        ASSERT_TRUE(instance.valid()) << vp::last_error();
        pipe_end client(vp::open_pipe(at.c_str()));
        ASSERT_TRUE(client.valid()) << vp::last_error();
        ASSERT_TRUE(write_text(client, "after the kill"));
        ASSERT_TRUE(taken_in_time(instance));
        EXPECT_EQ(receive(instance), "after the kill");
    }
    EXPECT_FALSE(exists(address->directory())) << "the last instance left the name's directory";
#endif
}

#if !defined(_WIN32)

// What a process of the serving account, or another account that made the
// name's directory, may leave at the place of the name's index.
enum class index_state {
    as_written,
    absent,
    empty,
    cut_short,
    one_byte_longer,
    another_word,
    bit_past_the_last_slot,
    every_slot,
    symlink_to_an_index_of_a_busy_slot,
    fifo,
    directory,
};

std::string read_file(const std::string& path)
{
    std::string bytes;
    if (FILE* const file = std::fopen(path.c_str(), "rb")) {
        char buffer[256];
        bytes.assign(buffer, std::fread(buffer, 1, sizeof buffer, file));
        std::fclose(file);
    }
    return bytes;
}

bool write_file(const std::string& path, const std::string& bytes)
{
    FILE* const file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

// Puts `state` at the index's place, `index` as the instances wrote it; false
// if that could not be done. `planted` is a file to remove afterwards.
bool plant_index(const std::string& at, const std::string& index, index_state state, std::string& planted)
{
    std::string bytes = index;
    switch (state) {
    case index_state::as_written:
        return true;
    case index_state::absent:
        return unlink(at.c_str()) == 0;
    case index_state::empty:
        bytes.clear();
        break;
    case index_state::cut_short:
        bytes.resize(bytes.size() / 2);
        break;
    case index_state::one_byte_longer:
        bytes += '\xff';
        break;
    case index_state::another_word:
        bytes[0] ^= 0x20;
        break;
    case index_state::bit_past_the_last_slot:
        bytes.back() |= '\x80';
        break;
    case index_state::every_slot:
        std::fill(bytes.begin() + 8, bytes.end(), '\xff');
        bytes.back() = '\x7f';
        break;
    case index_state::symlink_to_an_index_of_a_busy_slot:
        // Slot 0 alone, which is busy: read through the link, the open
        // would miss the instance that listens.
        std::fill(bytes.begin() + 8, bytes.end(), '\0');
        bytes[8] = 1;
        planted = "/tmp/" + unique_pipe_name() + "-index-target";
        return write_file(planted, bytes) && unlink(at.c_str()) == 0 && symlink(planted.c_str(), at.c_str()) == 0;
    case index_state::fifo:
        return unlink(at.c_str()) == 0 && mkfifo(at.c_str(), 0644) == 0;
    case index_state::directory:
        return unlink(at.c_str()) == 0 && mkdir(at.c_str(), 0755) == 0;
    }
    return write_file(at, bytes);
}

// The index only tells an open which slots to try. With slots 0 and 2 busy,
// 1 free and 3 listening, an open reaches the instance in slot 3, and the
// next one is refused with 231 at once, whatever is at the index's place:
// the index as written, or anything that is no index (then every slot is
// tried), or an index that names free slots besides; never followed through
// a symlink, never waited on.
TEST(PipeAcrossProcesses, OpenReachesTheListeningInstanceWhateverIsAtTheIndexPlace)
{
    using enum index_state;
    for (const index_state state : {as_written, absent, empty, cut_short, one_byte_longer, another_word,
                                    bit_past_the_last_slot, every_slot, symlink_to_an_index_of_a_busy_slot,
                                    fifo, directory}) {
        SCOPED_TRACE(static_cast<int>(state));
        const auto path = pipe_path(unique_pipe_name() + "-index-" + std::to_string(static_cast<int>(state)));
        const auto address = vpp::pipe_address::of_path(path.c_str(), vpp::pipe_address::purpose::open);
        ASSERT_TRUE(address.has_value());
        std::vector<pipe_end> instances;
        std::vector<pipe_end> clients;
        for (std::uint32_t slot = 0; slot < 4; ++slot) {
            instances.emplace_back(vp::create_pipe_instance(
                path.c_str(), slot == 0 ? vp::pipe_instance_kind::first : vp::pipe_instance_kind::another));
            ASSERT_TRUE(instances.back().valid()) << vp::last_error();
        }
        for (std::uint32_t slot = 0; slot < 3; ++slot) {
            clients.emplace_back(vp::open_pipe(path.c_str()));
            ASSERT_TRUE(clients.back().valid()) << vp::last_error();
            ASSERT_TRUE(taken_in_time(instances[slot])) << "slot " << slot;
        }
        clients[1].reset();
        instances[1].reset();

        const std::string index_path = address->path_of("index").data();
        const std::string index = read_file(index_path);
        ASSERT_EQ(index.size(), 40u) << "the instances wrote no index";
        std::string planted;
        ASSERT_TRUE(plant_index(index_path, index, state, planted));

        pipe_end client(vp::open_pipe(path.c_str()));
        ASSERT_TRUE(client.valid()) << vp::last_error();
        ASSERT_TRUE(write_text(client, "to slot 3"));
        ASSERT_TRUE(taken_in_time(instances[3])) << "the open did not reach the listening instance";
        EXPECT_EQ(receive(instances[3]), "to slot 3");
        EXPECT_EQ(try_open(path), (timed_open{err::pipe_busy, true}));

        if (!planted.empty())
            unlink(planted.c_str());
        if (state == directory)
            rmdir(index_path.c_str());
    }
}

#endif

// A process that ends with its instances open leaves nothing of them:
// opens of the name find no instance, a first instance can be made, and on
// Linux the name's directory is gone.
TEST(PipeAcrossProcesses, ProcessThatEndsWithItsInstancesOpenLeavesNothingBehind)
{
    const auto name = unique_pipe_name();
    const auto path = pipe_path(name);
    vo::test::child_process ended("instance_until_told", {name});
    ASSERT_TRUE(ended.started());
    pipe_end control = open_control(name);
    ASSERT_TRUE(control.valid()) << "the child made no control pipe: " << vp::last_error();
    ASSERT_TRUE(write_text(control, "end"));
    ASSERT_EQ(ended.wait(), child_ok);

#if !defined(_WIN32)
    const auto address = vpp::pipe_address::of_path(path.c_str(), vpp::pipe_address::purpose::open);
    ASSERT_TRUE(address.has_value());
    EXPECT_FALSE(exists(address->directory())) << "the ended process left the name's directory";
#endif
    EXPECT_EQ(try_open(path), (timed_open{err::file_not_found, true}));
    pipe_end instance(vp::create_pipe_instance(path.c_str(), vp::pipe_instance_kind::first));
    EXPECT_TRUE(instance.valid()) << vp::last_error();
}

}  // namespace
