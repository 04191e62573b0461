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

namespace vopipe_tool {
namespace {

// Generous: a delivery takes milliseconds, but a loaded machine or Wine can
// be slow.
constexpr auto delivery_deadline = std::chrono::seconds(30);

class Demo {
public:
    Demo() : name_("vopipe-demo-" + std::to_string(demo_process_id())), printer_({}) {}

    void run()
    {
        step("start the server '" + name_ + "'", [&] {
            return InitPipeServer(name_.c_str(), &DeliveryPrinter::callback, &printer_);
        });
        try {
            send_messages();
        } catch (...) {
            ClosePipeServer(name_.c_str());
            throw;
        }
        step("close the server", [&] { return ClosePipeServer(name_.c_str()); });
    }

private:
    void send_messages()
    {
        const Bytes greeting = text_bytes("hello from the demo");
        step("send " + std::to_string(greeting.size()) + " bytes one-shot", [&] { return send(greeting, 0); });
        await_deliveries(2, "the message and the end of its connection");

        const Bytes large = pattern_bytes(5 * 1024 * 1024);
        step("send " + std::to_string(large.size()) + " bytes one-shot, over 2 MiB, so in chunks",
             [&] { return send(large, 0); });
        await_deliveries(2, "the message put together again and the end of its connection");

        step("open a kept handle", [&] {
            const OpenResult open = open_kept_handle(name_.c_str());
            if (open.attempts > 1)
                print_line("   the server was busy for " + std::to_string(open.attempts - 1) + " of " +
                           std::to_string(open.attempts) + " attempts: it was still ending the last connection");
            return open.status;
        });
        for (const char* text : {"one", "two", "three"}) {
            const Bytes message = text_bytes(text);
            step("send '" + std::string(text) + "' through the handle", [&] { return send(message, 1); });
        }
        await_deliveries(3, "three messages on one connection");
        step("close the handle", [&] { return ClosePipeHandle(name_.c_str()); });
        await_deliveries(1, "the end of the handle's connection");
    }

    uint32_t send(const Bytes& message, int32_t use_handle)
    {
        return SendPipeMsg(name_.c_str(), message.data(), static_cast<uint32_t>(message.size()), use_handle);
    }

    template <class Call>
    void step(const std::string& what, Call call)
    {
        print_line("-- " + what);
        const Stopwatch stopwatch;
        const uint32_t status = call();
        print_line("   " + describe_status(status) + " (" + stopwatch.elapsed() + ")");
        if (status != PIPE_SUCCESS)
            throw std::runtime_error("demo: " + what + " failed: " + describe_status(status));
    }

    // The step's deliveries run on the server's pool, often after the call
    // has returned; the next step waits for them so that the output reads in
    // order.
    void await_deliveries(std::uint64_t count, const std::string& what)
    {
        expected_ += count;
        const Stopwatch stopwatch;
        if (!printer_.wait_for(expected_, std::chrono::steady_clock::now() + delivery_deadline))
            throw std::runtime_error("demo: " + what + " did not arrive within " +
                                     std::to_string(delivery_deadline.count()) + " s");
        print_line("   delivered: " + what + " (" + stopwatch.elapsed() + " after the call returned)");
    }

    const std::string name_;
    DeliveryPrinter printer_;
    std::uint64_t expected_ = 0;
};

}  // namespace

int run_demo()
{
    const Stopwatch stopwatch;
    Demo().run();
    print_line("demo done in " + stopwatch.elapsed());
    return 0;
}

}  // namespace vopipe_tool
