#include "support/child_process.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (const int child_exit_code = vo::test::run_child_routine_if_asked(argc, argv); child_exit_code != -1)
        return child_exit_code;
    testing::InitGoogleTest(&argc, argv);
    // The library's threads run in every test process; fork-only death tests
    // would copy them in an unknown state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
