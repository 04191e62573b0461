/*
 * A host built as Microsoft's compiler builds one: compiled for the MSVC ABI
 * and linked with an MSVC-style linker against VoPipe.lib, with no C runtime
 * (none is available where it is built). It starts a server, sends it one
 * message one-shot and one through the function table's kept handle, and
 * checks that each arrived whole, with the server's name and the context
 * value, followed by the notice of a connection ended by the close signal.
 * Prints one line per failure and a summary; exits with the count of
 * failures, 0 when all went well.
 */
#include <VoPipe.h>

/* The few kernel32 functions it needs, declared as Windows declares them. */
#define HOST_WINAPI __stdcall
__declspec(dllimport) void HOST_WINAPI ExitProcess(uint32_t exit_code);
__declspec(dllimport) void* HOST_WINAPI GetStdHandle(uint32_t which);
__declspec(dllimport) int HOST_WINAPI WriteFile(void* file, const void* bytes, uint32_t length, uint32_t* written,
                                                void* overlapped);
__declspec(dllimport) void HOST_WINAPI Sleep(uint32_t milliseconds);
__declspec(dllimport) uint32_t HOST_WINAPI GetCurrentProcessId(void);

#define STD_OUTPUT_HANDLE ((uint32_t)-11)

static const char one_shot_message[] = "one-shot from an MSVC-ABI host";
static const char table_message[] = "through the function table of an MSVC-ABI host";

/* What the callback must be given: the server's name and the message last sent. */
struct expectation {
    const char* pipe;
    const char* message;
    uint32_t length;
};

/* The server's context value: the callback checks that it is given this. */
static struct expectation expected;

/* Written by the callback's thread, read by the main thread. */
static volatile int32_t deliveries;
static volatile int32_t deliveries_wrong;
static volatile int32_t connections_ended;
static volatile int32_t notices_wrong;
/* Set before the server is closed: the close ends a connection of its own,
 * whose notice says nothing of what was sent. */
static volatile int32_t server_closing;
static int failures;

static uint32_t text_length(const char* text)
{
    uint32_t length = 0;
    while (text[length] != '\0')
        ++length;
    return length;
}

static int same_bytes(const void* left, const void* right, uint32_t length)
{
    const unsigned char* a = (const unsigned char*)left;
    const unsigned char* b = (const unsigned char*)right;
    uint32_t i;
    for (i = 0; i < length; ++i) {
        if (a[i] != b[i])
            return 0;
    }
    return 1;
}

static void print(const char* text)
{
    uint32_t written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, text_length(text), &written, 0);
}

/* Appends the decimal digits of value at out and returns the end. */
static char* append_number(char* out, uint32_t value)
{
    char digits[10];
    int count = 0;
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0)
        *out++ = digits[--count];
    return out;
}

static char* append_text(char* out, const char* text)
{
    while (*text != '\0')
        *out++ = *text++;
    return out;
}

static void print_status(const char* call, uint32_t status)
{
    char line[128];
    char* end = append_text(line, "msvc host: ");
    end = append_text(end, call);
    end = append_text(end, " gave ");
    end = append_number(end, status);
    end = append_text(end, "\n");
    *end = '\0';
    print(line);
}

static void expect_success(const char* call, uint32_t status)
{
    if (status != PIPE_SUCCESS) {
        print_status(call, status);
        ++failures;
    }
}

static int32_t VOPIPE_CALL on_message(uint32_t code, const void* data, uint32_t length, const char* pipe,
                                      void* context)
{
    uint32_t name_length = text_length(expected.pipe);
    int right_server = context == &expected && text_length(pipe) == name_length &&
                       same_bytes(pipe, expected.pipe, name_length);
    if (code == PIPE_MSG_DATA) {
        if (!right_server || length != expected.length || !same_bytes(data, expected.message, length))
            ++deliveries_wrong;
        ++deliveries;
    } else if (code == PIPE_MSG_OFFLINE && !server_closing) {
        const PIPE_OFFLINE_INFO* notice = (const PIPE_OFFLINE_INFO*)data;
        if (!right_server || length != sizeof(PIPE_OFFLINE_INFO) || notice->dwError != 0 ||
            !same_bytes(notice->szPipeName, expected.pipe, name_length + 1))
            ++notices_wrong;
        ++connections_ended;
    }
    return 0;
}

/* Opens the kept handle. The server listens again only a moment after the
 * previous connection ended, and OpenPipe tries once, so a busy server is
 * tried again for up to 30 s. */
static uint32_t open_kept_handle(const PIPE_COMM_API* api, const char* pipe)
{
    uint32_t status = api->pfnOpenPipe(pipe);
    int waited;
    for (waited = 0; waited < 30000 && status == 231; waited += 100) {
        Sleep(100);
        status = api->pfnOpenPipe(pipe);
    }
    return status;
}

/* Waits, 30 s at most, for the given count of deliveries and ended
 * connections. */
static void wait_for(const char* what, int32_t data, int32_t ended)
{
    int waited;
    for (waited = 0; waited < 30000 && (deliveries < data || connections_ended < ended); waited += 10)
        Sleep(10);
    if (deliveries != data || connections_ended != ended) {
        print("msvc host: ");
        print(what);
        print(": the message or the end of its connection did not arrive\n");
        ++failures;
    }
}

void __cdecl mainCRTStartup(void)
{
    char pipe[64];
    char summary[160];
    char* end;
    PIPE_COMM_API api;

    end = append_number(append_text(pipe, "vopipe-msvc-host-"), GetCurrentProcessId());
    *end = '\0';
    expected.pipe = pipe;
    expected.message = one_shot_message;
    expected.length = (uint32_t)(sizeof one_shot_message - 1);

    expect_success("InitPipeServer", InitPipeServer(pipe, on_message, &expected));
    expect_success("SendPipeMsg one-shot", SendPipeMsg(pipe, one_shot_message, expected.length, 0));
    wait_for("one-shot", 1, 1);

    api.cbSize = (uint32_t)sizeof api;
    expect_success("VoPipeGetCommAPI", VoPipeGetCommAPI(&api));
    if (failures == 0) {
        expected.message = table_message;
        expected.length = (uint32_t)(sizeof table_message - 1);
        expect_success("pfnOpenPipe", open_kept_handle(&api, pipe));
        expect_success("pfnSendPipeMsg through the handle",
                       api.pfnSendPipeMsg(pipe, table_message, expected.length, 1));
        expect_success("pfnClosePipeHandle", api.pfnClosePipeHandle(pipe));
        wait_for("through the table", 2, 2);
        server_closing = 1;
        expect_success("pfnClosePipeServer", api.pfnClosePipeServer(pipe));
    } else {
        server_closing = 1;
        ClosePipeServer(pipe);
    }
    if (deliveries_wrong != 0 || notices_wrong != 0) {
        print("msvc host: a delivery or a notice did not carry what was sent, the server's name or the context\n");
        ++failures;
    }

    end = append_text(summary, "msvc host: ");
    end = append_number(end, (uint32_t)deliveries);
    end = append_text(end, " messages and ");
    end = append_number(end, (uint32_t)connections_ended);
    end = append_text(end, failures == 0 ? " ended connections, as sent\n" : " ended connections; FAILED\n");
    *end = '\0';
    print(summary);
    ExitProcess((uint32_t)failures);
}
