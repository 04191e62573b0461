// One side of an exchange between two processes that may be built for
// different pointer sizes: a 32-bit server and a 64-bit client, or the
// reverse, see the same wire.
//
//   bitness_peer receive NAME BITS   serves NAME until every message of the plan and every
//                                    notice arrived, compares each delivery byte for byte
//   bitness_peer send NAME BITS      sends the plan to NAME
//
// BITS is the pointer size the program must have been built for, so that a
// run cannot pair the wrong builds unnoticed. Both sides print one line per
// step; the exit code is 0 only when every check held.
#include <VoPipe.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct planned_message {
    const char* what;
    std::uint32_t length;  // distinct, so that a delivery is known by its length
    bool through_handle;
};

// Raw and chunked messages both ways: 0x200000 is the largest raw message,
// one byte more goes as two chunks.
const planned_message plan[] = {
    {"short one-shot", 11, false},
    {"one-shot just over 2 MiB", 0x200001, false},
    {"one-shot of 5 MiB", 5 * 1024 * 1024 + 7, false},
    {"short through the kept handle", 64, true},
    {"2 MiB through the kept handle", 0x200000, true},
    {"3 MiB through the kept handle", 3 * 1024 * 1024 + 5, true},
};
constexpr std::size_t plan_size = sizeof plan / sizeof plan[0];

// Each one-shot send is a connection of its own, and so is the kept handle;
// each ends with the close signal.
constexpr std::size_t connections = 4;

// Generous for a loaded machine: the library's own pauses make the whole
// plan take a few seconds.
constexpr auto deadline = std::chrono::seconds(240);

// The system's ERROR_PIPE_BUSY: every instance of the name serves a client.
constexpr std::uint32_t pipe_busy = 231;

// The bytes of message `index`: they differ from offset to offset and from
// message to message, so that a shifted, repeated or exchanged piece shows.
std::string message_bytes(std::size_t index, std::uint32_t length)
{
    std::string bytes(length, '\0');
    for (std::uint32_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((i * 131u + i / 251u + index * 47u) & 0xFFu);
    return bytes;
}

int pointer_bits() { return static_cast<int>(sizeof(void*) * 8); }

struct receiver_state {
    std::mutex lock;
    std::condition_variable changed;
    std::string name;
    std::vector<int> received;  // deliveries of each planned message
    std::size_t unknown = 0;    // deliveries that match no message of the plan
    std::size_t mismatched = 0; // of a planned length, with other bytes
    std::vector<std::uint32_t> notice_errors;
    std::size_t bad_notices = 0;  // of a wrong length or with another name
};

std::int32_t VOPIPE_CALL on_delivery(std::uint32_t code, const void* data, std::uint32_t length, const char* pipe,
                                     void* context)
{
    auto& state = *static_cast<receiver_state*>(context);
    if (code == PIPE_MSG_DATA) {
        std::size_t index = 0;
        while (index < plan_size && plan[index].length != length)
            ++index;
        const bool known = index < plan_size;
        const bool equal = known && data != nullptr && message_bytes(index, length).compare(
                                                           0, length, static_cast<const char*>(data), length) == 0;
        std::lock_guard<std::mutex> hold(state.lock);
        if (!known) {
            ++state.unknown;
            std::printf("DATA %u bytes: no message of the plan has that length\n", static_cast<unsigned>(length));
        } else if (!equal) {
            ++state.mismatched;
            std::printf("DATA %u bytes: NOT the bytes of message %zu (%s)\n", static_cast<unsigned>(length),
                        index + 1, plan[index].what);
        } else {
            ++state.received[index];
            std::printf("DATA %u bytes: byte for byte message %zu (%s)\n", static_cast<unsigned>(length), index + 1,
                        plan[index].what);
        }
    } else if (code == PIPE_MSG_OFFLINE) {
        PIPE_OFFLINE_INFO notice;
        std::memset(&notice, 0, sizeof notice);
        const bool whole = length == sizeof notice && data != nullptr;
        if (whole)
            std::memcpy(&notice, data, sizeof notice);
        std::lock_guard<std::mutex> hold(state.lock);
        const bool named = whole && state.name == pipe &&
                           std::strncmp(notice.szPipeName, state.name.c_str(), sizeof notice.szPipeName) == 0;
        if (!named)
            ++state.bad_notices;
        // A copy: the packed member is not aligned for a reference to it.
        const std::uint32_t error = notice.dwError;
        state.notice_errors.push_back(error);
        std::printf("OFFLINE %u bytes, error %u%s\n", static_cast<unsigned>(length), static_cast<unsigned>(error),
                    named ? "" : ", NOT this server's notice");
    }
    std::fflush(stdout);
    state.changed.notify_all();
    return 0;
}

int receive(const std::string& name)
{
    receiver_state state;
    state.name = name;
    state.received.assign(plan_size, 0);
    if (name.size() >= sizeof(PIPE_OFFLINE_INFO::szPipeName)) {
        std::fprintf(stderr, "bitness_peer: the name must be shorter than 50 characters, to travel in the notice\n");
        return 2;
    }

    const std::uint32_t started = InitPipeServer(name.c_str(), on_delivery, &state);
    if (started != PIPE_SUCCESS) {
        std::fprintf(stderr, "bitness_peer: InitPipeServer gave %u\n", static_cast<unsigned>(started));
        return 1;
    }
    std::printf("ready: %d-bit server '%s'\n", pointer_bits(), name.c_str());
    std::fflush(stdout);

    bool complete;
    std::size_t notices_before_close;
    {
        std::unique_lock<std::mutex> hold(state.lock);
        // As many deliveries as were sent, right or wrong, and a notice of
        // every connection: the checks below tell which.
        complete = state.changed.wait_for(hold, deadline, [&] {
            std::size_t deliveries = state.unknown + state.mismatched;
            for (const int count : state.received)
                deliveries += static_cast<std::size_t>(count);
            return deliveries >= plan_size && state.notice_errors.size() >= connections;
        });
        notices_before_close = state.notice_errors.size();
    }
    // Returns once the deliveries already queued have run, so that a message
    // delivered twice shows in the counts below.
    const std::uint32_t closed = ClosePipeServer(name.c_str());

    std::lock_guard<std::mutex> hold(state.lock);
    int failures = 0;
    auto fail = [&](const std::string& what) {
        std::printf("FAILED: %s\n", what.c_str());
        ++failures;
    };
    if (!complete)
        fail("not every message and notice arrived within the deadline");
    if (closed != PIPE_SUCCESS)
        fail("ClosePipeServer gave " + std::to_string(closed));
    for (std::size_t i = 0; i < plan_size; ++i)
        if (state.received[i] != 1)
            fail("message " + std::to_string(i + 1) + " (" + plan[i].what + ") arrived " +
                 std::to_string(state.received[i]) + " times");
    if (state.unknown != 0 || state.mismatched != 0)
        fail(std::to_string(state.unknown + state.mismatched) + " deliveries that were never sent");
    if (state.bad_notices != 0)
        fail(std::to_string(state.bad_notices) + " notices of a wrong length or name");
    // Each of the sender's connections ends with the close signal (error 0).
    if (notices_before_close != connections)
        fail(std::to_string(notices_before_close) + " notices of the sender's " + std::to_string(connections) +
             " connections");
    for (std::size_t i = 0; i < connections && i < state.notice_errors.size(); ++i)
        if (state.notice_errors[i] != 0)
            fail("connection " + std::to_string(i + 1) + " ended with error " + std::to_string(state.notice_errors[i]));
    // The close may end the server's own connection of its exit signal too,
    // with 0 or 6 depending on what it read first; nothing else.
    const std::size_t after_close = state.notice_errors.size() - notices_before_close;
    if (after_close > 1)
        fail(std::to_string(after_close) + " notices during the server's close");
    if (after_close == 1 && state.notice_errors.back() != 0 && state.notice_errors.back() != 6)
        fail("the server's close ended its own connection with error " + std::to_string(state.notice_errors.back()));
    if (failures == 0)
        std::printf("receiver (%d-bit): %zu of %zu messages byte for byte, %zu connections ended by the close "
                    "signal\n",
                    pointer_bits(), plan_size, plan_size, connections);
    std::fflush(stdout);
    return failures == 0 ? 0 : 1;
}

int send(const std::string& name)
{
    int failures = 0;
    auto report = [&](std::size_t index, const char* how, std::uint32_t status) {
        std::printf("message %zu (%s), %u bytes %s: %u\n", index + 1, plan[index].what,
                    static_cast<unsigned>(plan[index].length), how, static_cast<unsigned>(status));
        std::fflush(stdout);
        failures += status == PIPE_SUCCESS ? 0 : 1;
    };
    bool handle_open = false;
    for (std::size_t i = 0; i < plan_size; ++i) {
        const std::string bytes = message_bytes(i, plan[i].length);
        if (plan[i].through_handle && !handle_open) {
            // The open makes one attempt; the server takes the next client
            // shortly after the last one-shot connection ended, and is busy
            // (231) until then. Any other failure is final.
            const auto give_up = std::chrono::steady_clock::now() + deadline;
            std::uint32_t opened;
            while ((opened = OpenPipe(name.c_str())) == pipe_busy && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::printf("OpenPipe: %u\n", static_cast<unsigned>(opened));
            if (opened != PIPE_SUCCESS)
                return 1;
            handle_open = true;
        }
        report(i, plan[i].through_handle ? "through the kept handle" : "one-shot",
               SendPipeMsg(name.c_str(), bytes.data(), plan[i].length, plan[i].through_handle ? 1 : 0));
    }
    if (handle_open) {
        const std::uint32_t closed = ClosePipeHandle(name.c_str());
        std::printf("ClosePipeHandle: %u\n", static_cast<unsigned>(closed));
        failures += closed == PIPE_SUCCESS ? 0 : 1;
    }
    std::printf("sender (%d-bit): %zu messages, %d failed\n", pointer_bits(), plan_size, failures);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || (std::strcmp(argv[1], "receive") != 0 && std::strcmp(argv[1], "send") != 0)) {
        std::fprintf(stderr, "usage: bitness_peer receive|send NAME BITS\n");
        return 2;
    }
    if (std::to_string(pointer_bits()) != argv[3]) {
        std::fprintf(stderr, "bitness_peer: this is a %d-bit build, not a %s-bit one\n", pointer_bits(), argv[3]);
        return 2;
    }
    return std::strcmp(argv[1], "receive") == 0 ? receive(argv[2]) : send(argv[2]);
}
