/*
 * Builds pipe names that differ by process id, running test and suffix, and turns a name into its
 * path.
 */
#include "support/unique_name.h"

#include "common/pipe_constants.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <process.h>
#define vo_getpid _getpid
#else
#include <unistd.h>
#define vo_getpid getpid
#endif

namespace vo::test {

std::string unique_pipe_name(const std::string& suffix)
{
    std::string name = "vo-" + std::to_string(vo_getpid());
    // Null outside a running test; process 42 with suffix "a" then gets "vo-42-a".
    if (const auto* test = testing::UnitTest::GetInstance()->current_test_info())
        name += std::string("-") + test->test_suite_name() + "." + test->name();
    if (!suffix.empty())
        name += "-" + suffix;
    return name;
}

std::string pipe_path(const std::string& name) { return PIPE_PATH_PREFIX + name; }

}  // namespace vo::test
