/* Starts a server, sends it one message, waits for the delivery and the
 * notice that ends the connection, and closes the server. Exits 0 when the
 * message came back whole. */
#include <VoPipe.h>

#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#define sleep_ms(ms) Sleep(ms)
#else
#include <time.h>
#include <unistd.h>
static void sleep_ms(long ms)
{
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}
#endif

#define MESSAGE "hello from a host of its own"

/* Written by the callback's thread, read by main: each flag once. */
static volatile int message_ok;
static volatile int connection_ended;

static int32_t VOPIPE_CALL on_message(uint32_t code, const void* data, uint32_t length, const char* pipe,
                                      void* context)
{
    (void)pipe;
    (void)context;
    if (code == PIPE_MSG_DATA)
        message_ok = length == sizeof MESSAGE - 1 && memcmp(data, MESSAGE, length) == 0;
    else if (code == PIPE_MSG_OFFLINE)
        connection_ended = 1;
    return 0;
}

int main(void)
{
    char name[64];
    uint32_t status;
    int waited;

    /* A name of this process alone: other checks may run the same program
     * at the same moment. */
#if defined(_WIN32)
    snprintf(name, sizeof name, "vopipe-consumer-%lu", (unsigned long)GetCurrentProcessId());
#else
    snprintf(name, sizeof name, "vopipe-consumer-%ld", (long)getpid());
#endif
    status = InitPipeServer(name, on_message, NULL);
    if (status != PIPE_SUCCESS) {
        fprintf(stderr, "consumer: InitPipeServer gave %u\n", (unsigned)status);
        return 1;
    }
    status = SendPipeMsg(name, MESSAGE, (uint32_t)(sizeof MESSAGE - 1), 0);
    if (status != PIPE_SUCCESS) {
        fprintf(stderr, "consumer: SendPipeMsg gave %u\n", (unsigned)status);
        ClosePipeServer(name);
        return 1;
    }
    for (waited = 0; waited < 20000 && !connection_ended; waited += 10)
        sleep_ms(10);
    status = ClosePipeServer(name);
    printf("consumer: message %s, connection %s, ClosePipeServer %u\n", message_ok ? "delivered" : "missing",
           connection_ended ? "ended" : "still open", (unsigned)status);
    return message_ok && connection_ended && status == PIPE_SUCCESS ? 0 : 1;
}
