/* Measures, through the exports alone, how the library's calls of one
 * process wait for each other, how long a start takes, and how many servers
 * one process holds. scripts/measure-limits builds it against an installed
 * release tree and runs it on Linux and under Wine; each line it prints is
 * one measured figure. */
#include <VoPipe.h>

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
typedef HANDLE thread_t;
static double now_ms(void)
{
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return 1000.0 * (double)counter.QuadPart / (double)frequency.QuadPart;
}
static void sleep_ms(unsigned ms) { Sleep(ms); }
static DWORD WINAPI thread_entry(LPVOID arg)
{
    void (*body)(void*) = ((void (**)(void*))arg)[0];
    body(((void**)arg)[1]);
    return 0;
}
static thread_t start_thread(void (*body)(void*), void* arg, void** slot)
{
    slot[0] = (void*)body;
    slot[1] = arg;
    return CreateThread(NULL, 0, thread_entry, slot, 0, NULL);
}
static void join_thread(thread_t thread)
{
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}
static unsigned process_id(void) { return (unsigned)GetCurrentProcessId(); }
#else
#include <pthread.h>
#include <time.h>
#include <unistd.h>
typedef pthread_t thread_t;
static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}
static void sleep_ms(unsigned ms) { usleep(ms * 1000u); }
static void* thread_entry(void* arg)
{
    void (*body)(void*) = ((void (**)(void*))arg)[0];
    body(((void**)arg)[1]);
    return NULL;
}
static thread_t start_thread(void (*body)(void*), void* arg, void** slot)
{
    thread_t thread;
    slot[0] = (void*)body;
    slot[1] = arg;
    if (pthread_create(&thread, NULL, thread_entry, slot) != 0)
        abort();
    return thread;
}
static void join_thread(thread_t thread) { pthread_join(thread, NULL); }
static unsigned process_id(void) { return (unsigned)getpid(); }
#endif

#define MAX_THREADS 16
#define MAX_SERVERS 4000

static char names[MAX_SERVERS][64];
static volatile long deliveries;
static unsigned callback_sleep_ms;

static int32_t VOPIPE_CALL on_message(uint32_t code, const void* data, uint32_t length, const char* pipe,
                                      void* context)
{
    (void)data, (void)length, (void)pipe, (void)context;
    if (code == PIPE_MSG_DATA) {
        if (callback_sleep_ms != 0)
            sleep_ms(callback_sleep_ms);
        ++deliveries; /* read only once the server is closed */
    }
    return 0;
}

static void name_servers(const char* what, int count)
{
    int i;
    for (i = 0; i < count; ++i)
        snprintf(names[i], sizeof names[i], "vo-limits-%u-%s-%d", process_id(), what, i);
}

static void start_or_die(const char* name)
{
    uint32_t status = InitPipeServer(name, on_message, NULL);
    if (status != PIPE_SUCCESS) {
        printf("InitPipeServer(%s) failed: %u\n", name, (unsigned)status);
        exit(1);
    }
}

/* ---- each kind of call from several threads at once ---- */

struct job {
    const char* name;
    int count;
    double took_ms;
    uint32_t status;
};

static void send_one_shot(void* arg)
{
    struct job* job = arg;
    double start = now_ms();
    job->status = SendPipeMsg(job->name, "x", 1, 0);
    job->took_ms = now_ms() - start;
}

static void send_through_handle(void* arg)
{
    struct job* job = arg;
    int i;
    double start = now_ms();
    for (i = 0; i < job->count; ++i)
        if ((job->status = SendPipeMsg(job->name, "x", 1, 1)) != 0)
            break;
    job->took_ms = now_ms() - start;
}

static void close_server(void* arg)
{
    struct job* job = arg;
    double start = now_ms();
    job->status = ClosePipeServer(job->name);
    job->took_ms = now_ms() - start;
}

static void start_server(void* arg)
{
    struct job* job = arg;
    double start = now_ms();
    job->status = InitPipeServer(job->name, on_message, NULL);
    job->took_ms = now_ms() - start;
}

static double run_together(void (*body)(void*), struct job* jobs, int count)
{
    thread_t threads[MAX_THREADS];
    void* slots[MAX_THREADS][2];
    int i;
    double start = now_ms();
    for (i = 0; i < count; ++i)
        threads[i] = start_thread(body, &jobs[i], slots[i]);
    for (i = 0; i < count; ++i)
        join_thread(threads[i]);
    return now_ms() - start;
}

/* A one-shot send to a live server while another thread's one-shot send
 * retries a name that nobody serves. */
static void one_shot_behind_missing_name(void)
{
    struct job jobs[2];
    name_servers("oneshot", 2);
    start_or_die(names[0]);
    jobs[0].name = names[1]; /* never started */
    jobs[1].name = names[0];
    {
        thread_t missing;
        void* slot[2];
        missing = start_thread(send_one_shot, &jobs[0], slot);
        sleep_ms(200); /* the first send holds the open retries by now */
        send_one_shot(&jobs[1]);
        join_thread(missing);
    }
    printf("one-shot send to a live server, behind a one-shot send to a name with no server: %.0f ms (status %u); "
           "the send to the missing name: %.0f ms (status %u)\n",
           jobs[1].took_ms, (unsigned)jobs[1].status, jobs[0].took_ms, (unsigned)jobs[0].status);
    ClosePipeServer(names[0]);
}

/* Two threads, each with a kept handle to a server of its own. */
static void kept_handles_from_two_threads(void)
{
    enum { per_thread = 10 };
    struct job jobs[2];
    double total;
    int i;
    name_servers("handle", 2);
    for (i = 0; i < 2; ++i) {
        start_or_die(names[i]);
        if (OpenPipe(names[i]) != 0) {
            printf("OpenPipe(%s) failed\n", names[i]);
            exit(1);
        }
        jobs[i].name = names[i];
        jobs[i].count = per_thread;
    }
    total = run_together(send_through_handle, jobs, 2);
    printf("kept-handle sends, 2 threads x %d messages to 2 servers: %.0f ms in all, %.1f messages/s for the process "
           "(statuses %u %u)\n",
           per_thread, total, 2 * per_thread * 1000.0 / total, (unsigned)jobs[0].status, (unsigned)jobs[1].status);
    for (i = 0; i < 2; ++i) {
        ClosePipeHandle(names[i]);
        ClosePipeServer(names[i]);
    }
}

/* Starts and closes of several idle servers from one thread each. */
static void starts_and_closes_together(int count)
{
    struct job jobs[MAX_THREADS];
    double total;
    int i;
    name_servers("close", count);
    for (i = 0; i < count; ++i)
        jobs[i].name = names[i];
    total = run_together(start_server, jobs, count);
    for (i = 0; i < count; ++i)
        if (jobs[i].status != 0) {
            printf("InitPipeServer(%s) failed: %u\n", names[i], (unsigned)jobs[i].status);
            exit(1);
        }
    printf("InitPipeServer of %d servers from %d threads at once: %.0f ms in all (one of them alone: %.0f ms)\n",
           count, count, total, jobs[0].took_ms);
    total = run_together(close_server, jobs, count);
    printf("ClosePipeServer of %d idle servers from %d threads at once: %.0f ms in all, %.0f ms per server\n", count,
           count, total, total / count);
}

/* Eight starts of one name at the same moment. */
static void same_name_together(void)
{
    enum { count = 8 };
    struct job jobs[count];
    int i, started = 0;
    name_servers("twice", 1);
    for (i = 0; i < count; ++i)
        jobs[i].name = names[0];
    run_together(start_server, jobs, count);
    for (i = 0; i < count; ++i)
        started += jobs[i].status == 0;
    printf("InitPipeServer of one name from %d threads at once: %d returned 0\n", count, started);
    for (i = 0; i < started; ++i)
        ClosePipeServer(names[0]);
}

/* A second start of a name while a client holds the first server. */
static void second_start_beside_busy_server(void)
{
    uint32_t status;
    name_servers("busy", 1);
    start_or_die(names[0]);
    if (OpenPipe(names[0]) != 0) {
        printf("OpenPipe failed\n");
        exit(1);
    }
    status = InitPipeServer(names[0], on_message, NULL);
    printf("InitPipeServer of a name whose server holds a kept handle: %u\n", (unsigned)status);
    ClosePipeHandle(names[0]);
    if (status == 0)
        ClosePipeServer(names[0]);
    /* The first server listens again about 100 ms after the handle's
     * connection ended: given half a second, it is idle. */
    sleep_ms(500);
    printf("InitPipeServer of a name whose server is idle: %u\n", (unsigned)InitPipeServer(names[0], on_message, NULL));
    ClosePipeServer(names[0]);
}

/* OpenPipe right after a one-shot send, then again every 100 ms. */
static void open_after_one_shot(void)
{
    uint32_t status;
    int attempts = 1;
    double start;
    name_servers("reopen", 1);
    start_or_die(names[0]);
    SendPipeMsg(names[0], "x", 1, 0);
    start = now_ms();
    status = OpenPipe(names[0]);
    printf("OpenPipe right after a one-shot send: %u\n", (unsigned)status);
    while (status == 231 && attempts < 50) {
        sleep_ms(100);
        ++attempts;
        status = OpenPipe(names[0]);
    }
    printf("OpenPipe retried every 100 ms: status %u after %d attempts, %.0f ms\n", (unsigned)status, attempts,
           now_ms() - start);
    if (status == 0)
        ClosePipeHandle(names[0]);
    ClosePipeServer(names[0]);
}

/* Ten 1-byte messages into a callback that takes 500 ms: the pool's four
 * workers are busy and temporary threads run the rest. */
static void slow_callback(void)
{
    int i;
    name_servers("slow", 1);
    callback_sleep_ms = 500;
    deliveries = 0;
    start_or_die(names[0]);
    if (OpenPipe(names[0]) != 0)
        exit(1);
    printf("-- 10 messages into a 500 ms callback; the library's own lines follow until the next --\n");
    fflush(stdout);
    for (i = 0; i < 10; ++i)
        SendPipeMsg(names[0], "x", 1, 1);
    ClosePipeHandle(names[0]);
    ClosePipeServer(names[0]);
    fflush(stdout);
    printf("-- %ld deliveries\n", deliveries);
    callback_sleep_ms = 0;
}

#if defined(_WIN32)
/* A peer that takes a connection and never reads: a one-shot send of more
 * than its pipe's buffer blocks in its write until the peer lets go, 10 s
 * later, and a close of an idle server of the same process waits as long. */
static HANDLE stuck_pipe;

static void send_big(void* arg)
{
    static char message[5 * 1024 * 1024];
    struct job* job = arg;
    double start = now_ms();
    job->status = SendPipeMsg(job->name, message, sizeof message, 0);
    job->took_ms = now_ms() - start;
}

static void release_stuck_peer(void* arg)
{
    (void)arg;
    sleep_ms(10000);
    DisconnectNamedPipe(stuck_pipe);
    CloseHandle(stuck_pipe);
}

static void close_behind_stuck_write(void)
{
    char path[96];
    struct job send_job, close_job;
    thread_t sender, releaser;
    void* slots[2][2];
    name_servers("stuck", 2);
    snprintf(path, sizeof path, "\\\\.\\pipe\\%s", names[0]);
    stuck_pipe = CreateNamedPipeA(path, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                  1, 0x200000, 0x200000, 0, NULL);
    if (stuck_pipe == INVALID_HANDLE_VALUE) {
        printf("CreateNamedPipeA failed: %lu\n", GetLastError());
        exit(1);
    }
    start_or_die(names[1]);
    releaser = start_thread(release_stuck_peer, NULL, slots[0]);
    send_job.name = names[0];
    sender = start_thread(send_big, &send_job, slots[1]);
    sleep_ms(1000); /* the send is in its blocked write by now */
    close_job.name = names[1];
    close_server(&close_job);
    join_thread(sender);
    join_thread(releaser);
    printf("ClosePipeServer of an idle server while a one-shot send of 5 MiB writes to a peer that reads nothing "
           "for 10 s, started 1 s after the send: %.0f ms (status %u); the send: %.0f ms (status %u)\n",
           close_job.took_ms, (unsigned)close_job.status, send_job.took_ms, (unsigned)send_job.status);
}
#endif

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>

/* A child forked while a server runs, ending with exit() or with _exit():
 * how long it takes to end, given up after 20 s. */
static void fork_child_ending(int with_exit)
{
    double start;
    int status;
    pid_t child, ended = 0;
    name_servers("fork", 1);
    start_or_die(names[0]);
    start = now_ms();
    child = fork();
    if (child == 0) {
        if (with_exit)
            exit(0);
        _exit(0);
    }
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && now_ms() - start < 20000)
        sleep_ms(50);
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        printf("a child forked beside a running server, ending with %s: still running after 20 s, killed\n",
               with_exit ? "exit(0)" : "_exit(0)");
    } else {
        printf("a child forked beside a running server, ending with %s: ended after %.0f ms\n",
               with_exit ? "exit(0)" : "_exit(0)", now_ms() - start);
    }
    ClosePipeServer(names[0]);
}
#endif

/* Servers started by 32 threads at once, each start taking the next name,
 * until the first refusal or the cap. The same threads then close every
 * server that started: they exist before the process runs out, and no
 * thread has to be made once it has. */
#define SERVER_STARTERS 32

static atomic_int next_server, next_close, starters_done, closes_failed;
static atomic_uint first_refusal, first_close_failure;
static uint32_t server_status[MAX_SERVERS];
static double starts_ended_ms;

static void start_then_close_servers(void* arg)
{
    (void)arg;
    for (;;) {
        int i = atomic_fetch_add(&next_server, 1);
        unsigned none = 0;
        if (i >= MAX_SERVERS || atomic_load(&first_refusal) != 0)
            break;
        server_status[i] = InitPipeServer(names[i], on_message, NULL);
        if (server_status[i] != 0)
            atomic_compare_exchange_strong(&first_refusal, &none, server_status[i]);
    }
    if (atomic_fetch_add(&starters_done, 1) == SERVER_STARTERS - 1)
        starts_ended_ms = now_ms();
    while (atomic_load(&starters_done) < SERVER_STARTERS)
        sleep_ms(10);
    for (;;) {
        int i = atomic_fetch_add(&next_close, 1);
        if (i >= MAX_SERVERS)
            return;
        if (server_status[i] == 0) {
            unsigned none = 0, status = ClosePipeServer(names[i]);
            if (status != 0) {
                atomic_fetch_add(&closes_failed, 1);
                atomic_compare_exchange_strong(&first_close_failure, &none, status);
            }
        }
    }
}

static void servers_per_process(void)
{
    thread_t threads[SERVER_STARTERS];
    void* slots[SERVER_STARTERS][2];
    int i, started = 0, refused = 0;
    double start, end;
    name_servers("many", MAX_SERVERS);
    for (i = 0; i < MAX_SERVERS; ++i)
        server_status[i] = 0xFFFFFFFFu; /* never tried */
    start = now_ms();
    for (i = 0; i < SERVER_STARTERS; ++i)
        threads[i] = start_thread(start_then_close_servers, NULL, slots[i]);
    for (i = 0; i < SERVER_STARTERS; ++i)
        join_thread(threads[i]);
    end = now_ms();
    for (i = 0; i < MAX_SERVERS; ++i) {
        if (server_status[i] == 0)
            ++started;
        else if (server_status[i] != 0xFFFFFFFFu)
            ++refused;
    }
    if (atomic_load(&first_refusal) != 0)
        printf("servers in one process, %d threads starting: %d started in %.0f ms, then a start failed with %u "
               "(%d starts refused in all)\n",
               SERVER_STARTERS, started, starts_ended_ms - start, atomic_load(&first_refusal), refused);
    else
        printf("servers in one process, %d threads starting: all %d started (the cap) in %.0f ms\n",
               SERVER_STARTERS, started, starts_ended_ms - start);
    printf("ClosePipeServer of those %d servers from the same threads: %.0f ms, %d failed", started,
           end - starts_ended_ms, atomic_load(&closes_failed));
    if (atomic_load(&closes_failed) != 0)
        printf(", the first with %u", atomic_load(&first_close_failure));
    printf("\n");
}

int main(int argc, char** argv)
{
    int i;
    setvbuf(stdout, NULL, _IONBF, 0);
    for (i = 1; i < argc; ++i) {
        const char* what = argv[i];
        if (strcmp(what, "one-shot") == 0)
            one_shot_behind_missing_name();
        else if (strcmp(what, "handles") == 0)
            kept_handles_from_two_threads();
        else if (strcmp(what, "start-close") == 0)
            starts_and_closes_together(8);
        else if (strcmp(what, "same-name") == 0)
            same_name_together();
        else if (strcmp(what, "busy") == 0)
            second_start_beside_busy_server();
        else if (strcmp(what, "reopen") == 0)
            open_after_one_shot();
        else if (strcmp(what, "slow-callback") == 0)
            slow_callback();
#if defined(_WIN32)
        else if (strcmp(what, "stuck-peer") == 0)
            close_behind_stuck_write();
#endif
#if !defined(_WIN32)
        else if (strcmp(what, "fork-exit") == 0)
            fork_child_ending(1);
        else if (strcmp(what, "fork-_exit") == 0)
            fork_child_ending(0);
#endif
        else if (strcmp(what, "servers") == 0)
            servers_per_process();
        else {
            fprintf(stderr, "measure_limits: unknown figure %s\n", what);
            return 2;
        }
    }
    return 0;
}
