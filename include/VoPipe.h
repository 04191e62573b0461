/*
 * VoPipe: byte messages between the processes of one product, over named pipes.
 *
 * A host starts pipe servers by name, each with a callback and a context value;
 * any process can then send a server a message, one-shot or through a client
 * handle that it keeps open. Every function takes the pipe name as a
 * NUL-terminated narrow string and returns a 32-bit status: 0 for success, one
 * of the codes below, or a system error number passed through unchanged.
 *
 * Usable from C and from C++. On Windows the library is VoPipe.dll, built for
 * 32-bit (x86) and for 64-bit (x64) processes, with the C calling convention
 * in which the caller removes the arguments (on x64 the one convention there
 * is). On Linux it is libVoPipe.so. Every structure and code is the same on
 * each, but for PIPE_COMM_API, a table of pointers: 24 bytes on 32-bit
 * targets, 48 on 64-bit ones. What travels on a pipe does not depend on the
 * pointer size, so 32-bit and 64-bit processes exchange messages freely.
 */
#ifndef VOPIPE_H
#define VOPIPE_H

#include <stdint.h>

/* The library's version, the one that VoPipe.dll's version resource and
 * `vopipe --version` show. The build stops when these differ from the
 * version of the project() call in the top CMakeLists.txt. */
#define VOPIPE_VERSION_MAJOR 0
#define VOPIPE_VERSION_MINOR 1
#define VOPIPE_VERSION_PATCH 0
#define VOPIPE_VERSION_STRING "0.1.0"

#if defined(_WIN32)
#define VOPIPE_CALL __cdecl
#if defined(VOPIPE_BUILDING_LIBRARY)
#define VOPIPE_API
#else
#define VOPIPE_API __declspec(dllimport)
#endif
#else
#define VOPIPE_CALL
#define VOPIPE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes ------------------------------------------------------- */

#define PIPE_SUCCESS               0u
/* Bad arguments: a null or empty name, a null callback, null data, length 0. */
#define PIPE_ERR_INVALID_PARAMETER 87u
/* The object of a new server or client handle could not be allocated. */
#define PIPE_ERR_NO_MEMORY         111u
/* InitPipeServer: the server end of the pipe could not be created. */
#define PIPE_ERR_CREATE_PIPE       0x05B0E299u
/* ClosePipeServer: no server of that name is registered. */
#define PIPE_ERR_SERVER_NOT_FOUND  0x0760E29Au
/* VoPipeGetCommAPI: cbSize is not sizeof(PIPE_COMM_API). */
#define PIPE_ERR_API_SIZE          0x0B50E29Bu
/* InitPipeServer: a server of that name, in any process, accepts connections. */
#define PIPE_ERR_SERVER_EXISTS     0x0540E29Cu
/* SendPipeMsg through a handle: no client handle of that name is open. */
#define PIPE_ERR_SEND_NO_HANDLE    0x0390E29Du
/* ClosePipeHandle: no client handle of that name is open. */
#define PIPE_ERR_CLOSE_NO_HANDLE   0x09A0E29Du
/* Internal: a client handle's pipe is not open. SendPipeMsg answers it by
 * reopening the handle, so a host never receives it. */
#define PIPE_ERR_HANDLE_NOT_OPEN   0x0440E29Eu

/* InitPipeServer, ClosePipeServer: called from inside a callback (the
 * system's ERROR_POSSIBLE_DEADLOCK). */
#define PIPE_ERR_POSSIBLE_DEADLOCK 1131u

/* Any export: the library failed in a way it has no other code for (the
 * system's ERROR_INTERNAL_ERROR). No exception ever leaves the library. */
#define PIPE_ERR_INTERNAL          1359u

/* Every other non-zero status is a system error number, among them
 * 2 (no server of that name listens), 231 (every instance of the pipe is
 * serving another client) and 232 (the pipe is being closed). */

/* ---- The callback --------------------------------------------------------- */

/* Message codes: what the callback is given. */
#define PIPE_MSG_DATA    0x11010u /* a message: its bytes and its length */
#define PIPE_MSG_OFFLINE 0x11011u /* a connection ended: a PIPE_OFFLINE_INFO */

/*
 * Called on a thread of the server's pool, possibly on several threads at
 * once, with the message code, the bytes and their length, the server's pipe
 * name and the context value given to InitPipeServer. The bytes and the name
 * belong to the library and are valid only until the callback returns. The
 * result is ignored.
 */
typedef int32_t(VOPIPE_CALL* PFN_PIPE_CALLBACK)(uint32_t dwMsgCode, const void* lpData, uint32_t dwLen,
                                                const char* lpszPipe, void* lpParam);

#pragma pack(push, 1)
/* The notice of PIPE_MSG_OFFLINE, 62 bytes. */
typedef struct PIPE_OFFLINE_INFO {
    /* The server's pipe name with its NUL, the rest zero; all zero when the
     * name has 50 characters or more (the callback's name argument always
     * carries the whole name). */
    char szPipeName[50];
    uint8_t byReserved[8]; /* always zero */
    /* The error that ended the connection, little-endian; 0 when the client
     * ended it with the close signal. */
    uint32_t dwError;
} PIPE_OFFLINE_INFO;
#pragma pack(pop)

/* ---- The exports ---------------------------------------------------------- */

/*
 * Starts a server under lpszPipe. It serves one client connection at a time
 * and gives the callback every message sent to it, and a PIPE_MSG_OFFLINE
 * notice whenever a connection ends. Returns 0, PIPE_ERR_INVALID_PARAMETER
 * (null or empty name, null callback), PIPE_ERR_NO_MEMORY,
 * PIPE_ERR_SERVER_EXISTS (this process already has a server of that name,
 * whatever it is doing, or an instance of the name exists in another process,
 * whatever it is doing, or another account holds the name),
 * PIPE_ERR_CREATE_PIPE, or the system's error when the server's receive
 * thread cannot be started. Every function compares names as the pipe
 * namespace does, without case: "foo" and "FOO" are one pipe.
 *
 * InitPipeServer and ClosePipeServer called from inside a callback, of any
 * server, return PIPE_ERR_POSSIBLE_DEADLOCK and do nothing: closing a server
 * waits for its callbacks, so a callback could otherwise wait for itself.
 * The other functions may be called from callbacks.
 */
VOPIPE_API uint32_t VOPIPE_CALL InitPipeServer(const char* lpszPipe, PFN_PIPE_CALLBACK lpfnCallBackFunc,
                                               void* lpParam);

/* Sends dwLen bytes to the server lpszPipe: one-shot when bUseHandle is 0,
 * otherwise through the client handle opened with OpenPipe. */
VOPIPE_API uint32_t VOPIPE_CALL SendPipeMsg(const char* lpszPipe, const void* lpData, uint32_t dwLen,
                                            int32_t bUseHandle);

/* Stops and removes the first server registered under lpszPipe. Returns once
 * the server's pipe is closed and the deliveries already queued have run:
 * 0, PIPE_ERR_INVALID_PARAMETER, PIPE_ERR_SERVER_NOT_FOUND, or
 * PIPE_ERR_POSSIBLE_DEADLOCK from inside a callback. */
VOPIPE_API uint32_t VOPIPE_CALL ClosePipeServer(const char* lpszPipe);

/* Opens a client handle to the server lpszPipe and keeps it for SendPipeMsg. */
VOPIPE_API uint32_t VOPIPE_CALL OpenPipe(const char* lpszPipe);

/* Closes the first client handle opened under lpszPipe. */
VOPIPE_API uint32_t VOPIPE_CALL ClosePipeHandle(const char* lpszPipe);

typedef uint32_t(VOPIPE_CALL* PFN_INIT_PIPE_SERVER)(const char*, PFN_PIPE_CALLBACK, void*);
typedef uint32_t(VOPIPE_CALL* PFN_SEND_PIPE_MSG)(const char*, const void*, uint32_t, int32_t);
typedef uint32_t(VOPIPE_CALL* PFN_CLOSE_PIPE_SERVER)(const char*);
typedef uint32_t(VOPIPE_CALL* PFN_OPEN_PIPE)(const char*);
typedef uint32_t(VOPIPE_CALL* PFN_CLOSE_PIPE_HANDLE)(const char*);

/* The table that VoPipeGetCommAPI fills: 24 bytes with 32-bit pointers. */
typedef struct PIPE_COMM_API {
    /* Set by the caller to sizeof(PIPE_COMM_API): 24 on 32-bit targets, and
     * the table's own, larger size where pointers are wider. */
    uint32_t cbSize;
    PFN_INIT_PIPE_SERVER pfnInitPipeServer;
    PFN_SEND_PIPE_MSG pfnSendPipeMsg;
    PFN_CLOSE_PIPE_SERVER pfnClosePipeServer;
    PFN_OPEN_PIPE pfnOpenPipe;
    PFN_CLOSE_PIPE_HANDLE pfnClosePipeHandle;
} PIPE_COMM_API;

/* Fills the table's five entry points; PIPE_ERR_API_SIZE, and nothing
 * written, when cbSize is not sizeof(PIPE_COMM_API); PIPE_ERR_INVALID_PARAMETER
 * for a null table. */
VOPIPE_API uint32_t VOPIPE_CALL VoPipeGetCommAPI(PIPE_COMM_API* pApi);

#ifdef __cplusplus
}
#endif

#if defined(__cplusplus)
static_assert(sizeof(PIPE_OFFLINE_INFO) == 62, "PIPE_OFFLINE_INFO has no padding");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(PIPE_OFFLINE_INFO) == 62, "PIPE_OFFLINE_INFO has no padding");
#endif

#endif /* VOPIPE_H */
