/*
 * Keeps the table of roles that a child process can run, and the process-wide helpers around it.
 * Roles enter the table during static initialisation through BENCH_ROLE, and run_role later looks
 * one up by name and returns its result as an exit code.
 */
#include "bench_run.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace bench {
namespace {

// A static inside the function is built on first use, so registrations from other files'
// initialisers find a constructed map whatever their order.
std::map<std::string, role_function>& roles()
{
    static std::map<std::string, role_function> all;
    return all;
}

unsigned long own_pid()
{
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

}  // namespace

std::string unique_name(const std::string& what)
{
    static std::atomic<int> count{0};
    return "vo-bench-" + std::to_string(own_pid()) + "-" + what + "-" + std::to_string(count.fetch_add(1));
}

bool register_role(const std::string& name, role_function role)
{
    roles()[name] = std::move(role);
    return true;
}

int run_role(const std::string& name, const std::vector<std::string>& arguments)
{
    const auto found = roles().find(name);
    if (found == roles().end()) {
        std::fprintf(stderr, "vopipe_bench: no role '%s'\n", name.c_str());
        return 125;
    }
    return found->second(arguments);
}

void end_process_now(int code)
{
    // Neither way of ending below flushes stdio, so buffered report lines would be lost without
    // this.
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(_WIN32)
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
#endif
    std::_Exit(code);
}

void report_line(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Output to a pipe is normally block-buffered; without the flush the parent would wait for a
    // line already written.
    std::fflush(stdout);
}

bool under_wine()
{
#if defined(_WIN32)
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace bench
