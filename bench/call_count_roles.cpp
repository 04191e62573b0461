// The work whose system calls bench/count-system-calls counts, and the
// receivers it is counted against. The client side:
// through the library and over the raw transport, COUNT times over:
//   calls MODE NAME COUNT
// MODE: kept (COUNT sends of 64 B through a kept handle), one-shot (COUNT
// one-shot sends of 64 B, 0.4 s apart), one-shot-two-chunks (the same with
// messages of 2 MiB + 1 B), idle (a kept handle, or a raw connection, held
// COUNT seconds without a message), open-missing (COUNT opens of a name that
// nobody serves), open-busy (COUNT opens of a server that serves another
// connection), quit (ends a receiver); each with a
// "raw-" form over the raw transport (raw-open-busy is not one: a listening
// socket is never busy, and the floor of a busy open is one failed connect,
// raw-open-missing). Writes "done" at the end; a call that fails where it
// should not is told on standard error and ends the role with 4.
#include "bench_run.h"
#include "raw_transport.h"
#include "system_counters.h"

#include <VoPipe.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bench {
namespace {

const char message[64] = "a message of 64 bytes, the size whose system calls are counted";
// A server serves one connection at a time and listens again only once it
// has seen the last one end: a one-shot send that came sooner would find it
// busy and retry a second later. The same pause follows the raw sends.
constexpr int between_one_shots_ms = 400;

// A message of 2 MiB + 1 B: two chunks, as the library frames it.
constexpr std::uint32_t chunk_header = 20;
constexpr std::uint32_t chunk_payload = 0x200000 - chunk_header;
std::vector<std::uint8_t> two_chunks() { return std::vector<std::uint8_t>(0x200000 + 1, 'c'); }

bool expect(std::uint32_t status, std::uint32_t wanted, const char* what)
{
    if (status == wanted)
        return true;
    std::fprintf(stderr, "calls: %s gave %u, not %u\n", what, static_cast<unsigned>(status),
                 static_cast<unsigned>(wanted));
    return false;
}

bool library_work(const std::string& mode, const std::string& name, int count)
{
    const char* pipe = name.c_str();
    if (mode == "kept" || mode == "idle") {
        if (!expect(OpenPipe(pipe), PIPE_SUCCESS, "OpenPipe"))
            return false;
        bool sent = true;
        if (mode == "kept") {
            for (int i = 0; i < count && sent; ++i)
                sent = expect(SendPipeMsg(pipe, message, sizeof message, 1), PIPE_SUCCESS, "a kept-handle send");
        } else {
            sleep_ms(count * 1000);
        }
        return expect(ClosePipeHandle(pipe), PIPE_SUCCESS, "ClosePipeHandle") && sent;
    }
    if (mode == "one-shot" || mode == "one-shot-two-chunks") {
        const std::vector<std::uint8_t> bytes = mode == "one-shot" ? std::vector<std::uint8_t>(message, message + 64)
                                                                   : two_chunks();
        for (int i = 0; i < count; ++i) {
            if (!expect(SendPipeMsg(pipe, bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0), PIPE_SUCCESS,
                        "a one-shot send"))
                return false;
            sleep_ms(between_one_shots_ms);
        }
        return true;
    }
    if (mode == "open-missing" || mode == "open-busy") {
        const std::uint32_t wanted = mode == "open-missing" ? 2 : 231;  // file not found, pipe busy
        for (int i = 0; i < count; ++i)
            if (!expect(OpenPipe(pipe), wanted, "OpenPipe"))
                return false;
        return true;
    }
    if (mode == "quit")
        return expect(SendPipeMsg(pipe, quit_text, quit_length, 0), PIPE_SUCCESS, "the quit send");
    std::fprintf(stderr, "calls: no mode %s\n", mode.c_str());
    return false;
}

bool raw_work(const std::string& mode, const std::string& name, int count)
{
    std::uint32_t error = 0;
    if (mode == "kept" || mode == "idle") {
        raw::client client;
        if (!client.connect(name, error))
            return expect(error, 0, "connect");
        bool sent = true;
        if (mode == "kept") {
            for (int i = 0; i < count && sent; ++i) {
                sent = client.write_message(message, sizeof message);
                sleep_ms(100);  // as the library's pause: the reader blocks between messages
            }
        } else {
            sleep_ms(count * 1000);
        }
        return sent;
    }
    if (mode == "one-shot" || mode == "quit") {
        for (int i = 0; i < (mode == "quit" ? 1 : count); ++i) {
            raw::client client;
            if (!client.connect(name, error))
                return expect(error, 0, "connect");
            if (!(mode == "quit" ? client.write_message(quit_text, quit_length)
                                 : client.write_message(message, sizeof message)))
                return false;
            if (mode != "quit")
                sleep_ms(between_one_shots_ms);
        }
        return true;
    }
    if (mode == "one-shot-two-chunks") {
        const std::vector<std::uint8_t> bytes = two_chunks();
        const std::uint8_t header[chunk_header] = {};
        for (int i = 0; i < count; ++i) {
            raw::client client;
            if (!client.connect(name, error))
                return expect(error, 0, "connect");
            const auto size = static_cast<std::uint32_t>(bytes.size());
            if (!client.write_message_parts(header, chunk_header, bytes.data(), chunk_payload) ||
                !client.write_message_parts(header, chunk_header, bytes.data() + chunk_payload, size - chunk_payload))
                return false;
            sleep_ms(between_one_shots_ms);
        }
        return true;
    }
    if (mode == "open-missing") {
        for (int i = 0; i < count; ++i) {
            raw::client client;
            if (client.connect(name + "-missing", error))
                return expect(0, 1, "a connect to a missing name");
        }
        return true;
    }
    std::fprintf(stderr, "calls: no raw mode %s\n", mode.c_str());
    return false;
}

// The receivers of the counted work: the server's process as a host has it,
// with nothing of the bench's own beside it (no memory sampler, no clock),
// so that every system call counted is the library's or the raw transport's.
// "ready" once it serves, "report" at each connection's end, and an end at
// the quit message.
struct counted_receiver {
    std::mutex lock;
    std::condition_variable changed;
    int ended = 0;
    bool quit = false;
};

std::int32_t VOPIPE_CALL on_counted_delivery(std::uint32_t code, const void* data, std::uint32_t length,
                                             const char*, void* context)
{
    auto* receiver = static_cast<counted_receiver*>(context);
    std::lock_guard<std::mutex> locked(receiver->lock);
    if (code == PIPE_MSG_DATA && is_quit(data, length))
        receiver->quit = true;
    if (code == PIPE_MSG_OFFLINE) {
        ++receiver->ended;
        receiver->changed.notify_all();
    }
    return 0;
}

// calls-receiver NAME
int counted_receiver_role(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 1)
        return 2;
    counted_receiver receiver;
    if (InitPipeServer(arguments[0].c_str(), on_counted_delivery, &receiver) != PIPE_SUCCESS)
        return 3;
    report_line("ready");
    for (int reported = 0;;) {
        std::unique_lock<std::mutex> locked(receiver.lock);
        receiver.changed.wait(locked, [&] { return receiver.ended > reported; });
        reported = receiver.ended;
        if (receiver.quit)
            break;
        locked.unlock();
        report_line("report");
    }
    ClosePipeServer(arguments[0].c_str());
    return 0;
}

// raw-calls-receiver NAME
int raw_counted_receiver_role(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 1)
        return 2;
    raw::server server;
    if (!server.listen(arguments[0]))
        return 3;
    report_line("ready");
    return raw::receive_until_quit(server, [](std::uint32_t) {}, [] { report_line("report"); });
}

// calls MODE NAME COUNT
int calls_role(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 3)
        return 2;
    const std::string& mode = arguments[0];
    const int count = std::atoi(arguments[2].c_str());
    const bool raw = mode.rfind("raw-", 0) == 0;
    const bool done = raw ? raw_work(mode.substr(4), arguments[1], count) : library_work(mode, arguments[1], count);
    report_line(done ? "done" : "failed");
    return done ? 0 : 4;
}

BENCH_ROLE("calls", calls_role);
BENCH_ROLE("calls-receiver", counted_receiver_role);
BENCH_ROLE("raw-calls-receiver", raw_counted_receiver_role);

}  // namespace
}  // namespace bench
