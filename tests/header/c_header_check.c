/*
 * The public header as a C program sees it. The layouts, codes and types are
 * checked when this file compiles; the run then stores through the structures'
 * members and finds the bytes where a host written in any language expects
 * them. Prints nothing on success; names each failure and returns 1.
 *
 * The program is not linked against the library: the exports appear only in
 * _Generic, which the compiler checks and never evaluates.
 */
#include <VoPipe.h>
#include <VoPipe.h> /* the include guard holds */

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* The header's packing ends with its notice. */
struct after_the_header {
    /* With normal alignment, three bytes of padding follow the char and put the integer at offset
       4. If the header left one-byte packing on, it would move to offset 1. */
    char c;
    uint32_t u;
};
_Static_assert(offsetof(struct after_the_header, u) == 4, "VoPipe.h leaves the structure packing changed");

/* Gives the constant 1 or 0, so it can be used in a _Static_assert. The expression is not
   evaluated, and a function name used here becomes a pointer to the function, which is how the
   exports are compared with pointer types. */
#define SAME_TYPE(expression, type) _Generic((expression), type: 1, default: 0)
/* The null pointer is never read: the macro appears only inside sizeof and _Generic, which use the
   type of the member alone. */
#define MEMBER(structure, member) (((structure*)0)->member)

/* The calling convention that hosts compile against. */
#if defined(_WIN32)
#define EXPECTED_CALL __cdecl
#else
#define EXPECTED_CALL
#endif

/* ---- PIPE_OFFLINE_INFO: 62 bytes, no padding ---------------------------- */

_Static_assert(sizeof(PIPE_OFFLINE_INFO) == 62, "sizeof(PIPE_OFFLINE_INFO) is 62");
/* The fields follow each other without gaps: 50 + 8 + 4 = 62 bytes. */
_Static_assert(offsetof(PIPE_OFFLINE_INFO, szPipeName) == 0, "szPipeName is at 0");
_Static_assert(sizeof(MEMBER(PIPE_OFFLINE_INFO, szPipeName)) == 50, "szPipeName has 50 bytes");
_Static_assert(offsetof(PIPE_OFFLINE_INFO, byReserved) == 50, "byReserved is at 50");
_Static_assert(sizeof(MEMBER(PIPE_OFFLINE_INFO, byReserved)) == 8, "byReserved has 8 bytes");
/* 58 is not a multiple of 4, so this holds only while the structure is packed. Natural alignment
   would move the field to 60 and make the structure 64 bytes. */
_Static_assert(offsetof(PIPE_OFFLINE_INFO, dwError) == 58, "dwError is at 58");
_Static_assert(SAME_TYPE(MEMBER(PIPE_OFFLINE_INFO, dwError), uint32_t), "dwError is a uint32_t");

/* ---- PIPE_COMM_API: cbSize, then the five entry points a pointer apart ---- */

#define POINTER_SIZE sizeof(void (*)(void))

/* On both pointer widths cbSize takes up one pointer-sized slot, with padding where needed, so
   entry n lies at n times the pointer size. */
_Static_assert(offsetof(PIPE_COMM_API, cbSize) == 0, "cbSize is at 0");
_Static_assert(SAME_TYPE(MEMBER(PIPE_COMM_API, cbSize), uint32_t), "cbSize is a uint32_t");
_Static_assert(offsetof(PIPE_COMM_API, pfnInitPipeServer) == 1 * POINTER_SIZE, "pfnInitPipeServer is first");
_Static_assert(offsetof(PIPE_COMM_API, pfnSendPipeMsg) == 2 * POINTER_SIZE, "pfnSendPipeMsg is second");
_Static_assert(offsetof(PIPE_COMM_API, pfnClosePipeServer) == 3 * POINTER_SIZE, "pfnClosePipeServer is third");
_Static_assert(offsetof(PIPE_COMM_API, pfnOpenPipe) == 4 * POINTER_SIZE, "pfnOpenPipe is fourth");
_Static_assert(offsetof(PIPE_COMM_API, pfnClosePipeHandle) == 5 * POINTER_SIZE, "pfnClosePipeHandle is fifth");
_Static_assert(sizeof(PIPE_COMM_API) == 6 * POINTER_SIZE, "PIPE_COMM_API ends after pfnClosePipeHandle");
#if UINTPTR_MAX == 0xFFFFFFFFu
/* Six slots of 4 bytes make 24, and the last entry starts at 5 * 4 = 20. */
_Static_assert(sizeof(PIPE_COMM_API) == 24, "sizeof(PIPE_COMM_API) is 24 on a 32-bit target");
_Static_assert(offsetof(PIPE_COMM_API, pfnInitPipeServer) == 4, "pfnInitPipeServer is at 4");
_Static_assert(offsetof(PIPE_COMM_API, pfnClosePipeHandle) == 20, "pfnClosePipeHandle is at 20");
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
/* cbSize is followed by 4 bytes of padding, up to the first pointer. */
_Static_assert(sizeof(PIPE_COMM_API) == 48, "sizeof(PIPE_COMM_API) is 48 on a 64-bit target");
/* The 4 bytes of cbSize and 4 of padding put the first entry at 8; the last starts at 5 * 8 = 40
   and ends the structure at 48. */
_Static_assert(offsetof(PIPE_COMM_API, pfnInitPipeServer) == 8, "pfnInitPipeServer is at 8");
_Static_assert(offsetof(PIPE_COMM_API, pfnClosePipeHandle) == 40, "pfnClosePipeHandle is at 40");
#else
#error "the library is built for 32-bit and 64-bit pointers only"
#endif

/* ---- The codes ---------------------------------------------------------- */

_Static_assert(PIPE_MSG_DATA == 0x11010u, "PIPE_MSG_DATA");
/* The numbers are written out because compiled hosts carry them as constants: a changed value in
   the header must fail here instead of passing unnoticed. */
_Static_assert(PIPE_MSG_OFFLINE == 0x11011u, "PIPE_MSG_OFFLINE");
_Static_assert(PIPE_SUCCESS == 0u, "PIPE_SUCCESS");
_Static_assert(PIPE_ERR_INVALID_PARAMETER == 87u, "PIPE_ERR_INVALID_PARAMETER");
_Static_assert(PIPE_ERR_NO_MEMORY == 111u, "PIPE_ERR_NO_MEMORY");
_Static_assert(PIPE_ERR_CREATE_PIPE == 0x05B0E299u, "PIPE_ERR_CREATE_PIPE");
_Static_assert(PIPE_ERR_SERVER_NOT_FOUND == 0x0760E29Au, "PIPE_ERR_SERVER_NOT_FOUND");
_Static_assert(PIPE_ERR_API_SIZE == 0x0B50E29Bu, "PIPE_ERR_API_SIZE");
_Static_assert(PIPE_ERR_SERVER_EXISTS == 0x0540E29Cu, "PIPE_ERR_SERVER_EXISTS");
_Static_assert(PIPE_ERR_SEND_NO_HANDLE == 0x0390E29Du, "PIPE_ERR_SEND_NO_HANDLE");
/* Shares its low 16 bits, 0xE29D, with PIPE_ERR_SEND_NO_HANDLE; only the upper halves, 0x09A0 and
   0x0390, differ. The two are distinct only when the whole value is compared. */
_Static_assert(PIPE_ERR_CLOSE_NO_HANDLE == 0x09A0E29Du, "PIPE_ERR_CLOSE_NO_HANDLE");
_Static_assert(PIPE_ERR_HANDLE_NOT_OPEN == 0x0440E29Eu, "PIPE_ERR_HANDLE_NOT_OPEN");

/* ---- The types of the callback, the exports and the table's entries ----- */

_Static_assert(SAME_TYPE((PFN_PIPE_CALLBACK)0,
                         int32_t(EXPECTED_CALL*)(uint32_t, const void*, uint32_t, const char*, void*)),
               "PFN_PIPE_CALLBACK");

/* Casting 0 to the typedef gives a null pointer of that type for _Generic to match. The calling
   convention is part of the spelled-out type, so on targets where it matters a different one
   selects the default and fails. */
_Static_assert(SAME_TYPE((PFN_INIT_PIPE_SERVER)0, uint32_t(EXPECTED_CALL*)(const char*, PFN_PIPE_CALLBACK, void*)),
               "PFN_INIT_PIPE_SERVER");
_Static_assert(SAME_TYPE((PFN_SEND_PIPE_MSG)0, uint32_t(EXPECTED_CALL*)(const char*, const void*, uint32_t, int32_t)),
               "PFN_SEND_PIPE_MSG");
_Static_assert(SAME_TYPE((PFN_CLOSE_PIPE_SERVER)0, uint32_t(EXPECTED_CALL*)(const char*)), "PFN_CLOSE_PIPE_SERVER");
_Static_assert(SAME_TYPE((PFN_OPEN_PIPE)0, uint32_t(EXPECTED_CALL*)(const char*)), "PFN_OPEN_PIPE");
_Static_assert(SAME_TYPE((PFN_CLOSE_PIPE_HANDLE)0, uint32_t(EXPECTED_CALL*)(const char*)), "PFN_CLOSE_PIPE_HANDLE");

/* Each export must have exactly the type of its table entry, so a host can switch between direct
   calls and the table without casts. */
_Static_assert(SAME_TYPE(InitPipeServer, PFN_INIT_PIPE_SERVER), "InitPipeServer fits pfnInitPipeServer");
_Static_assert(SAME_TYPE(SendPipeMsg, PFN_SEND_PIPE_MSG), "SendPipeMsg fits pfnSendPipeMsg");
_Static_assert(SAME_TYPE(ClosePipeServer, PFN_CLOSE_PIPE_SERVER), "ClosePipeServer fits pfnClosePipeServer");
_Static_assert(SAME_TYPE(OpenPipe, PFN_OPEN_PIPE), "OpenPipe fits pfnOpenPipe");
_Static_assert(SAME_TYPE(ClosePipeHandle, PFN_CLOSE_PIPE_HANDLE), "ClosePipeHandle fits pfnClosePipeHandle");
/* Compared with a type spelled out in full, as this export fills the table and has no entry in it. */
_Static_assert(SAME_TYPE(VoPipeGetCommAPI, uint32_t(EXPECTED_CALL*)(PIPE_COMM_API*)), "VoPipeGetCommAPI");

_Static_assert(SAME_TYPE(MEMBER(PIPE_COMM_API, pfnInitPipeServer), PFN_INIT_PIPE_SERVER), "pfnInitPipeServer type");
_Static_assert(SAME_TYPE(MEMBER(PIPE_COMM_API, pfnSendPipeMsg), PFN_SEND_PIPE_MSG), "pfnSendPipeMsg type");
_Static_assert(SAME_TYPE(MEMBER(PIPE_COMM_API, pfnClosePipeServer), PFN_CLOSE_PIPE_SERVER), "pfnClosePipeServer type");
_Static_assert(SAME_TYPE(MEMBER(PIPE_COMM_API, pfnOpenPipe), PFN_OPEN_PIPE), "pfnOpenPipe type");
_Static_assert(SAME_TYPE(MEMBER(PIPE_COMM_API, pfnClosePipeHandle), PFN_CLOSE_PIPE_HANDLE), "pfnClosePipeHandle type");

/* ---- At run time: the bytes behind the members -------------------------- */

static int failures = 0;

/* The loop that runs once makes the macro a single statement, usable after an if without braces. A
   failure is printed with the text of its condition and counted, and the run goes on, so one run
   reports every failed check. */
#define CHECK(condition)                                                                  \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            fprintf(stderr, "c_header_check: %s: failed: %s\n", __func__, #condition);    \
            ++failures;                                                                   \
        }                                                                                 \
    } while (0)

/* Copying the bytes avoids a read through a cast pointer, which could be misaligned and would
   break the aliasing rules. The result is in the machine's own byte order. */
static uint32_t u32_at(const unsigned char* bytes, size_t offset)
{
    uint32_t value;
    memcpy(&value, bytes + offset, sizeof value);
    return value;
}

static uintptr_t pointer_at(const unsigned char* bytes, size_t offset)
{
    uintptr_t value;
    memcpy(&value, bytes + offset, sizeof value);
    return value;
}

static void offline_info_bytes(void)
{
    PIPE_OFFLINE_INFO info;
    unsigned char bytes[62];
    /* Zeroed first, so that the bytes no member below writes have a known value when the structure
       is copied out. */
    memset(&info, 0, sizeof info);
    /* Five bytes: the four letters and the terminating null. */
    memcpy(info.szPipeName, "demo", 5);
    /* The first and last elements of each array are marked to pin down its two ends: the name's
       last byte is at 49, and the reserved bytes run from 50 to 50 + 7 = 57. */
    info.szPipeName[49] = 'z';
    info.byReserved[0] = 0xA1;
    info.byReserved[7] = 0xA8;
    info.dwError = 0x11223344u;
    memcpy(bytes, &info, sizeof bytes);

    CHECK(memcmp(bytes, "demo", 5) == 0);
    CHECK(bytes[49] == 'z');
    CHECK(bytes[50] == 0xA1);
    CHECK(bytes[57] == 0xA8);
    /* Little-endian, as the notice travels. */
    CHECK(bytes[58] == 0x44 && bytes[59] == 0x33 && bytes[60] == 0x22 && bytes[61] == 0x11);
}

static void comm_api_bytes(void)
{
    PIPE_COMM_API api;
    unsigned char bytes[sizeof api];
    /* Also clears the padding after cbSize on 64-bit targets, so the copy below holds no
       indeterminate bytes. */
    memset(&api, 0, sizeof api);
    api.cbSize = (uint32_t)sizeof api;
    /* Distinct values, to find each entry at its place. */
    api.pfnInitPipeServer = (PFN_INIT_PIPE_SERVER)(uintptr_t)0x1110u;
    /* The made-up addresses are only stored and compared, never called. Going through uintptr_t
       gives the integer the width of a pointer before the cast. */
    api.pfnSendPipeMsg = (PFN_SEND_PIPE_MSG)(uintptr_t)0x2220u;
    api.pfnClosePipeServer = (PFN_CLOSE_PIPE_SERVER)(uintptr_t)0x3330u;
    api.pfnOpenPipe = (PFN_OPEN_PIPE)(uintptr_t)0x4440u;
    api.pfnClosePipeHandle = (PFN_CLOSE_PIPE_HANDLE)(uintptr_t)0x5550u;
    memcpy(bytes, &api, sizeof bytes);

    /* Read as 32 bits, since cbSize is narrower than its slot on a 64-bit target: the value is 48
       there and 24 on a 32-bit one. */
    CHECK(u32_at(bytes, 0) == 6 * POINTER_SIZE);
    CHECK(pointer_at(bytes, 1 * POINTER_SIZE) == 0x1110u);
    CHECK(pointer_at(bytes, 2 * POINTER_SIZE) == 0x2220u);
    CHECK(pointer_at(bytes, 3 * POINTER_SIZE) == 0x3330u);
    CHECK(pointer_at(bytes, 4 * POINTER_SIZE) == 0x4440u);
    CHECK(pointer_at(bytes, 5 * POINTER_SIZE) == 0x5550u);
}

int main(void)
{
    offline_info_bytes();
    comm_api_bytes();
    /* The count is reduced to 0 or 1, because POSIX systems keep only the low 8 bits of an exit
       status and 256 failures would otherwise look like success. */
    return failures == 0 ? 0 : 1;
}
