/*
 * Reads back the version resource of the VoPipe.dll that this program
 * loaded, through the system's version functions, and checks it against the
 * version the build passed in (VOPIPE_EXPECTED_VERSION, the project's) and
 * the header's macros: file and product version, both as numbers and as
 * text, product name, description and original file name
 * (VOPIPE_EXPECTED_FILE_NAME). Prints what it read; names each failure and
 * returns 1.
 */
#include <VoPipe.h>

#include <windows.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

#define CHECK(condition)                                                   \
    do {                                                                   \
        if (!(condition)) {                                                \
            fprintf(stderr, "version check: failed: %s\n", #condition);    \
            ++failures;                                                    \
        }                                                                  \
    } while (0)

/* The string value `name` of the resource's first translation, or NULL. */
static const char* string_value(const void* block, const char* name)
{
    const WORD* translation = NULL;
    UINT size = 0;
    char path[96];
    char* value = NULL;
    if (!VerQueryValueA(block, "\\VarFileInfo\\Translation", (void**)&translation, &size) || size < 4)
        return NULL;
    snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", translation[0], translation[1], name);
    if (!VerQueryValueA(block, path, (void**)&value, &size) || size == 0)
        return NULL;
    printf("%s: %s\n", name, value);
    return value;
}

static int same_text(const char* found, const char* expected)
{
    return found != NULL && strcmp(found, expected) == 0;
}

int main(void)
{
    static char block[16384];
    char path[MAX_PATH];
    PIPE_COMM_API api;
    HMODULE library;
    DWORD size;
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT fixed_size = 0;
    unsigned major = 0, minor = 0, patch = 0;
    const char* description;

    /* A call of the library, so that the program imports it. */
    api.cbSize = sizeof api;
    CHECK(VoPipeGetCommAPI(&api) == PIPE_SUCCESS);
    library = GetModuleHandleA(VOPIPE_EXPECTED_FILE_NAME);
    CHECK(library != NULL);
    if (library == NULL || GetModuleFileNameA(library, path, sizeof path) == 0)
        return 1;
    printf("%s\n", path);

    CHECK(sscanf(VOPIPE_EXPECTED_VERSION, "%u.%u.%u", &major, &minor, &patch) == 3);
    CHECK(strcmp(VOPIPE_VERSION_STRING, VOPIPE_EXPECTED_VERSION) == 0);
    CHECK(VOPIPE_VERSION_MAJOR == major && VOPIPE_VERSION_MINOR == minor && VOPIPE_VERSION_PATCH == patch);

    size = GetFileVersionInfoSizeA(path, NULL);
    CHECK(size != 0 && size <= sizeof block);
    if (size == 0 || size > sizeof block || !GetFileVersionInfoA(path, 0, size, block)) {
        fprintf(stderr, "version check: %s has no version resource that can be read\n", path);
        return 1;
    }

    CHECK(VerQueryValueA(block, "\\", (void**)&fixed, &fixed_size) && fixed_size >= sizeof *fixed);
    if (fixed == NULL)
        return 1;
    printf("fixed: file %lu.%lu.%lu.%lu, product %lu.%lu.%lu.%lu, type %lu\n", fixed->dwFileVersionMS >> 16,
           fixed->dwFileVersionMS & 0xFFFF, fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xFFFF,
           fixed->dwProductVersionMS >> 16, fixed->dwProductVersionMS & 0xFFFF, fixed->dwProductVersionLS >> 16,
           fixed->dwProductVersionLS & 0xFFFF, fixed->dwFileType);
    CHECK(fixed->dwSignature == VS_FFI_SIGNATURE);
    CHECK(fixed->dwFileVersionMS == ((major << 16) | minor) && fixed->dwFileVersionLS == (patch << 16));
    CHECK(fixed->dwProductVersionMS == fixed->dwFileVersionMS && fixed->dwProductVersionLS == fixed->dwFileVersionLS);
    CHECK(fixed->dwFileType == VFT_DLL);

    CHECK(same_text(string_value(block, "FileVersion"), VOPIPE_EXPECTED_VERSION));
    CHECK(same_text(string_value(block, "ProductVersion"), VOPIPE_EXPECTED_VERSION));
    CHECK(same_text(string_value(block, "ProductName"), "VoPipe"));
    CHECK(same_text(string_value(block, "OriginalFilename"), VOPIPE_EXPECTED_FILE_NAME));
    description = string_value(block, "FileDescription");
    CHECK(description != NULL && strstr(description, "named pipes") != NULL);

    printf("version check: %s\n", failures == 0 ? "the resource shows " VOPIPE_EXPECTED_VERSION : "FAILED");
    return failures == 0 ? 0 : 1;
}
