// Servers and clients in different processes, whichever of them starts
// first, and a host process that ends with servers and handles still open.
#include <VoPipe.h>

#include "api/test_server.h"
#include "support/child_process.h"
#include "support/delivery_log.h"
#include "support/eventually.h"
#include "support/raw_peer.h"
#include "support/unique_name.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include "platform/posix/pipe_address.h"

#include <sys/stat.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using vo::test::child_process;
using vo::test::delivery_log;
using vo::test::of_code;
using vo::test::raw_peer;
using vo::test::send_one_shot;
using vo::test::test_server;
using vo::test::unique_pipe_name;

constexpr int child_deadline_ms = 60'000;

// Sends `message` one-shot until a server of `name` takes it.
bool send_until_served(const std::string& name, const std::string& message)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (send_one_shot(name, message) != 0) {
        if (std::chrono::steady_clock::now() > until)
            return false;
    }
    return true;
}

VO_CHILD_ROUTINE(send_until_served)
{
    return arguments.size() == 2 && send_until_served(arguments[0], arguments[1]) ? 0 : 1;
}

// Serves `name` until `expected` arrives, then closes the server.
VO_CHILD_ROUTINE(serve_until_received)
{
    if (arguments.size() != 2)
        return 2;
    delivery_log log;
    if (InitPipeServer(arguments[0].c_str(), delivery_log::callback, &log) != 0)
        return 3;
    const bool received = vo::test::eventually(
        [&] {
            for (const auto& one : of_code(log.deliveries(), PIPE_MSG_DATA))
                if (one.bytes == arguments[1])
                    return true;
            return false;
        },
        std::chrono::milliseconds(40'000));
    return ClosePipeServer(arguments[0].c_str()) == 0 && received ? 0 : 1;
}

// A client process that sends one-shot until a server takes its message,
// started after the server or before it.
class ClientProcess : public testing::TestWithParam<bool> {};

TEST_P(ClientProcess, ReachesTheServer)
{
    const bool client_first = GetParam();
    const auto name = unique_pipe_name();
    const std::string message = client_first ? "sent-before-the-server" : "from-the-child";
    std::unique_ptr<child_process> client;
    if (client_first) {
        client = std::make_unique<child_process>("send_until_served", std::vector<std::string>{name, message});
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    delivery_log log;
    test_server server(name, log);
    ASSERT_EQ(server.status(), 0u);
    if (!client_first)
        client = std::make_unique<child_process>("send_until_served", std::vector<std::string>{name, message});
    ASSERT_TRUE(client->started());
    EXPECT_EQ(client->wait(child_deadline_ms), 0);
    const auto data = of_code(log.wait_for(2), PIPE_MSG_DATA);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].bytes, message);
}

INSTANTIATE_TEST_SUITE_P(ServerProcesses, ClientProcess, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "StartedBeforeTheServer" : "StartedAfterTheServer";
                         });

TEST(ServerProcesses, ServerProcessReceivesFromAClientThatStartedFirst)
{
    const auto name = unique_pipe_name();
    child_process server("serve_until_received", {name, "to-the-child"});
    ASSERT_TRUE(server.started());
    EXPECT_TRUE(send_until_served(name, "to-the-child"));
    EXPECT_EQ(server.wait(child_deadline_ms), 0);
}

// Counts deliveries; it needs no object that the process's end destroys
// before the library's teardown runs the last callbacks.
std::atomic<int> deliveries_before_the_end{0};

std::int32_t VOPIPE_CALL count_delivery(std::uint32_t, const void*, std::uint32_t, const char*, void*)
{
    deliveries_before_the_end.fetch_add(1);
    return 0;
}

// A host that starts two servers, keeps a handle to one of them and one to
// `peer`, and then ends by returning from main or by calling exit.
VO_CHILD_ROUTINE(end_with_servers_open)
{
    if (arguments.size() != 3)
        return 2;
    const std::string first = arguments[1] + "-first";
    const std::string second = arguments[1] + "-second";
    if (InitPipeServer(first.c_str(), count_delivery, nullptr) != 0 ||
        InitPipeServer(second.c_str(), count_delivery, nullptr) != 0 || OpenPipe(first.c_str()) != 0 ||
        SendPipeMsg(first.c_str(), "kept", 4, 1) != 0 || OpenPipe(arguments[2].c_str()) != 0 ||
        SendPipeMsg(arguments[2].c_str(), "kept", 4, 1) != 0)
        return 3;
    if (!vo::test::eventually([] { return deliveries_before_the_end.load() > 0; }))
        return 4;
    if (arguments[0] == "exit")
        std::exit(0);
    return 0;
}

class ProcessEnd : public testing::TestWithParam<const char*> {};

TEST_P(ProcessEnd, WithServersAndHandlesOpenIsPromptAndClean)
{
    const auto prefix = unique_pipe_name(GetParam());
    const auto peer_name = prefix + "-peer";
    raw_peer peer(peer_name);
    ASSERT_TRUE(peer.valid());
    child_process host("end_with_servers_open", {GetParam(), prefix, peer_name});
    ASSERT_TRUE(host.started());
    EXPECT_EQ(host.wait(child_deadline_ms), 0);
    EXPECT_TRUE(vo::test::eventually([&] {
        const auto events = peer.events();
        return !events.empty() && events.back().what == raw_peer::event::kind::connection_end;
    })) << "the kept connection ended";
    const auto events = peer.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].bytes, "kept");
#if !defined(_WIN32)
    // Nothing of its servers is left behind, as on Win32.
    for (const char* server : {"-first", "-second"}) {
        const auto address = vo::platform::posix::pipe_address::of_path(
            vo::test::pipe_path(prefix + server).c_str(), vo::platform::posix::pipe_address::purpose::open);
        ASSERT_TRUE(address.has_value());
        struct stat status {};
        EXPECT_NE(lstat(address->directory(), &status), 0) << "the directory of " << server << " is left";
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(Ways, ProcessEnd, testing::Values("return", "exit"));

}  // namespace
