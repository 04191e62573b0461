/* A host that starts a server, sends it messages one-shot and through a
 * kept handle, and closes it. The getting-started guide builds and runs it
 * on Linux and for Windows, and scripts/check-docs compares what it prints
 * there. */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L /* getpid and nanosleep in standard C */
#endif
#include <VoPipe.h>

#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
static void sleep_ms(unsigned ms) { Sleep(ms); }
static unsigned long process_id(void) { return GetCurrentProcessId(); }
#else
#include <time.h>
#include <unistd.h>
static unsigned long process_id(void) { return (unsigned long)getpid(); }
static void sleep_ms(unsigned ms)
{
    struct timespec pause = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}
#endif

/* Written by the server's pool threads, read by main once the server is
 * closed, when every delivery has run. */
static volatile long messages;
static volatile long bytes;

/* Runs on a thread of the server's pool, possibly on several at once. */
static int32_t VOPIPE_CALL on_message(uint32_t code, const void* data, uint32_t length, const char* pipe,
                                      void* context)
{
    (void)data, (void)pipe, (void)context;
    if (code == PIPE_MSG_DATA) {
        ++messages; /* several threads at once: a real host locks here */
        bytes += length;
    }
    return 0;
}

/* A server takes one connection at a time and listens again about 100 ms
 * after one ends, and OpenPipe makes one attempt: it is tried again while
 * the server is busy (231) or not there yet (2). */
static uint32_t open_with_retry(const char* name)
{
    uint32_t status = OpenPipe(name);
    int attempt;
    for (attempt = 1; attempt < 60 && (status == 231 || status == 2); ++attempt) {
        sleep_ms(100);
        status = OpenPipe(name);
    }
    return status;
}

int main(void)
{
    char name[64];
    uint32_t status;

    /* Any name the product agrees on; this one differs per process so that
     * several runs of the example do not meet. */
    snprintf(name, sizeof name, "hello-host-%lu", process_id());

    status = InitPipeServer(name, on_message, NULL); /* about 1 s */
    printf("InitPipeServer: %u\n", (unsigned)status);
    if (status != PIPE_SUCCESS)
        return 1;

    /* One-shot: opens the pipe, writes, sends the close signal, closes. */
    printf("one-shot send: %u\n", (unsigned)SendPipeMsg(name, "hello", 5, 0));

    /* Through a kept handle: one connection for many messages. */
    status = open_with_retry(name);
    printf("OpenPipe: %u\n", (unsigned)status);
    if (status == PIPE_SUCCESS) {
        printf("kept-handle send: %u\n", (unsigned)SendPipeMsg(name, "one", 3, 1));
        printf("kept-handle send: %u\n", (unsigned)SendPipeMsg(name, "two", 3, 1));
        printf("ClosePipeHandle: %u\n", (unsigned)ClosePipeHandle(name));
    }

    /* Returns once the deliveries already queued have run. */
    status = ClosePipeServer(name);
    printf("ClosePipeServer: %u\n", (unsigned)status);
    printf("delivered: %ld messages, %ld bytes\n", messages, bytes);
    return status == PIPE_SUCCESS && messages == 3 ? 0 : 1;
}
