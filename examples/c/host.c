/*
 * A VoPipe host in C: starts a server, sends it two messages through a client
 * handle that it keeps open and one more one-shot, and checks that each came
 * back whole and that both connections ended with the close signal.
 *
 *   c_host [PIPE-NAME]     without a name it makes one of its own
 *
 * Exits 0 when everything came back, 1 otherwise.
 */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L /* nanosleep and getpid in standard C */
#endif

#include <VoPipe.h>

#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#define process_id() ((unsigned long)GetCurrentProcessId())
#define sleep_ms(ms) Sleep(ms)
#else
#include <time.h>
#include <unistd.h>
#define process_id() ((unsigned long)getpid())
static void sleep_ms(long ms)
{
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}
#endif

static const char* const messages[] = {"one-shot: hello", "kept handle: first", "kept handle: second"};
#define MESSAGE_COUNT 3

/* What the server's callback saw. The callback runs on several of the
 * library's threads at once, so every field is atomic. */
struct inbox {
    atomic_int received[MESSAGE_COUNT]; /* how often each message came */
    atomic_int unexpected;              /* messages that are none of them */
    atomic_int ended;                   /* connections that ended */
    atomic_int ended_by_error;          /* ... without the close signal */
};

static int32_t VOPIPE_CALL on_delivery(uint32_t code, const void* data, uint32_t length, const char* pipe,
                                       void* context)
{
    struct inbox* inbox = context;
    int i;
    (void)pipe;

    if (code == PIPE_MSG_OFFLINE) {
        /* dwError is little-endian, as every target of the library is. */
        PIPE_OFFLINE_INFO notice;
        memcpy(&notice, data, sizeof notice);
        atomic_fetch_add(&inbox->ended, 1);
        if (notice.dwError != 0)
            atomic_fetch_add(&inbox->ended_by_error, 1);
        return 0;
    }
    /* The bytes are the library's until we return: compare them here, or copy. */
    for (i = 0; i < MESSAGE_COUNT; ++i) {
        if (length == strlen(messages[i]) && memcmp(data, messages[i], length) == 0) {
            atomic_fetch_add(&inbox->received[i], 1);
            return 0;
        }
    }
    atomic_fetch_add(&inbox->unexpected, 1);
    return 0;
}

static int all_received(struct inbox* inbox)
{
    int i;
    for (i = 0; i < MESSAGE_COUNT; ++i)
        if (atomic_load(&inbox->received[i]) == 0)
            return 0;
    return atomic_load(&inbox->ended) >= 2;
}

static int failed(const char* call, uint32_t status)
{
    fprintf(stderr, "c_host: %s returned %lu (0x%08lX)\n", call, (unsigned long)status, (unsigned long)status);
    return 1;
}

static uint32_t send_text(const char* name, const char* text, int32_t use_handle)
{
    return SendPipeMsg(name, text, (uint32_t)strlen(text), use_handle);
}

static int exchange(const char* name, struct inbox* inbox)
{
    uint32_t status;
    int waited_ms;

    /* OpenPipe tries once: right after another connection the server is
     * not listening yet (231), while a one-shot send tries again by itself.
     * So the kept handle goes first. */
    if ((status = OpenPipe(name)) != PIPE_SUCCESS)
        return failed("OpenPipe", status);
    if ((status = send_text(name, messages[1], 1)) != PIPE_SUCCESS ||
        (status = send_text(name, messages[2], 1)) != PIPE_SUCCESS) {
        ClosePipeHandle(name);
        return failed("SendPipeMsg (kept handle)", status);
    }
    if ((status = ClosePipeHandle(name)) != PIPE_SUCCESS)
        return failed("ClosePipeHandle", status);

    if ((status = send_text(name, messages[0], 0)) != PIPE_SUCCESS)
        return failed("SendPipeMsg (one-shot)", status);

    for (waited_ms = 0; !all_received(inbox) && waited_ms < 30000; waited_ms += 10)
        sleep_ms(10);
    if (!all_received(inbox) || atomic_load(&inbox->unexpected) != 0 || atomic_load(&inbox->ended_by_error) != 0) {
        fprintf(stderr, "c_host: after %d ms: messages %d %d %d, %d unexpected, %d ends (%d by an error)\n",
                waited_ms, atomic_load(&inbox->received[0]), atomic_load(&inbox->received[1]),
                atomic_load(&inbox->received[2]), atomic_load(&inbox->unexpected), atomic_load(&inbox->ended),
                atomic_load(&inbox->ended_by_error));
        return 1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    static struct inbox inbox; /* zero: nothing received yet */
    char own_name[64];
    const char* name = argc > 1 ? argv[1] : own_name;
    uint32_t status;
    int result;

    snprintf(own_name, sizeof own_name, "vopipe-example-c-%lu", process_id());
    if ((status = InitPipeServer(name, on_delivery, &inbox)) != PIPE_SUCCESS)
        return failed("InitPipeServer", status);

    result = exchange(name, &inbox);

    /* Returns once the callback has run for the last time: only then may
     * the inbox go. */
    if ((status = ClosePipeServer(name)) != PIPE_SUCCESS)
        return failed("ClosePipeServer", status);
    if (result == 0)
        printf("c_host: %d messages and %d ends of connection came back whole on '%s'\n", MESSAGE_COUNT,
               atomic_load(&inbox.ended), name);
    return result;
}
