#include "commands.h"
#include "console.h"
#include "delivery_printer.h"
#include "kept_handle.h"
#include "payload.h"
#include "status_text.h"
#include "stopwatch.h"

#include <VoPipe.h>

#include <stdexcept>

#if defined(_WIN32)
#include <process.h>
#define demo_process_id _getpid
#else
#include <unistd.h>
#define demo_process_id getpid
#endif

namespace vo::tool {
namespace {

// Generous: a delivery takes milliseconds, but a loaded machine or Wine can
// be slow.
constexpr auto delivery_deadline = std::chrono::seconds(30);

class demo_run {
public:
    // The process id in the name keeps demos that run at the same time from using the same pipe
    // name.
    demo_run() : m_name("vopipe-demo-" + std::to_string(demo_process_id())), m_printer({}) {}

    void run()
    {
        step("start the server '" + m_name + "'", [&] {
            return InitPipeServer(m_name.c_str(), &delivery_printer::callback, &m_printer);
        });
        try {
            send_messages();
        } catch (...) {
            ClosePipeServer(m_name.c_str());
            throw;
        }
        step("close the server", [&] {
            m_printer.close_begins();
            return ClosePipeServer(m_name.c_str());
        });
    }

private:
    void send_messages()
    {
        const byte_buffer greeting = text_bytes("hello from the demo");
        step("send " + std::to_string(greeting.size()) + " bytes one-shot", [&] { return send(greeting, 0); });
        // A one-shot send has a connection of its own, so it brings one DATA and one OFFLINE
        // delivery.
        await_deliveries({1, 1}, "the message and the end of its connection");

        const byte_buffer large = pattern_bytes(5 * 1024 * 1024);
        step("send " + std::to_string(large.size()) + " bytes one-shot, over 2 MiB, so in chunks",
             [&] { return send(large, 0); });
        await_deliveries({1, 1}, "the message put together again and the end of its connection");

        step("open a kept handle", [&] {
            const open_result open = open_kept_handle(m_name.c_str());
            if (open.attempts > 1)
                print_line("   the server was busy for " + std::to_string(open.attempts - 1) + " of " +
                           std::to_string(open.attempts) + " attempts: it was still ending the last connection");
            return open.status;
        });
        for (const char* text : {"one", "two", "three"}) {
            const byte_buffer message = text_bytes(text);
            step("send '" + std::string(text) + "' through the handle", [&] { return send(message, 1); });
        }
        // No OFFLINE is expected yet: the three sends share the handle's connection, which lasts
        // until ClosePipeHandle.
        await_deliveries({3, 0}, "three messages on one connection");
        step("close the handle", [&] { return ClosePipeHandle(m_name.c_str()); });
        await_deliveries({0, 1}, "the end of the handle's connection");
    }

    uint32_t send(const byte_buffer& message, int32_t use_handle)
    {
        return SendPipeMsg(m_name.c_str(), message.data(), static_cast<uint32_t>(message.size()), use_handle);
    }

    template <class Call>
    void step(const std::string& what, Call call)
    {
        print_line("-- " + what);
        const stopwatch timer;
        const uint32_t status = call();
        print_line("   " + describe_status(status) + " (" + timer.elapsed() + ")");
        if (status != PIPE_SUCCESS)
            throw std::runtime_error("demo: " + what + " failed: " + describe_status(status));
    }

    // The step's deliveries run on the server's pool, often after the call
    // has returned; the next step waits for them so that the output reads in
    // order.
    void await_deliveries(const delivery_counts& step_deliveries, const std::string& what)
    {
        // The printer's counts are never reset, so the expected ones add up as well: 1 DATA and 1
        // OFFLINE after the first send, 2 and 2 after the second, 5 and 2 after the three
        // kept-handle messages, 5 and 3 at the end.
        m_expected.data += step_deliveries.data;
        m_expected.offline += step_deliveries.offline;
        const stopwatch timer;
        if (!m_printer.wait_for(m_expected, std::chrono::steady_clock::now() + delivery_deadline))
            throw std::runtime_error("demo: " + what + " did not arrive within " +
                                     std::to_string(delivery_deadline.count()) + " s");
        print_line("   delivered: " + what + " (" + timer.elapsed() + " after the call returned)");
    }

    const std::string m_name;
    delivery_printer m_printer;
    delivery_counts m_expected;
};

}  // namespace

int run_demo()
{
    const stopwatch timer;
    demo_run().run();
    print_line("demo done in " + timer.elapsed());
    return 0;
}

}  // namespace vo::tool
