/*
 * Passes callables to vo::status_of and checks that a returned status comes back unchanged, while
 * whatever is thrown turns into a status.
 */
#include "api/export_boundary.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

TEST(ExportBoundary, GivesTheOperationsStatusOrAStatusForWhateverItThrew)
{
    EXPECT_EQ(vo::status_of([] { return std::uint32_t{0x0760E29A}; }), 0x0760E29Au);
    EXPECT_EQ(vo::status_of([]() -> std::uint32_t { throw std::bad_alloc(); }), PIPE_ERR_NO_MEMORY);
    // std::length_error does not derive from std::bad_alloc, so a handler for the latter alone
    // would miss it.
    EXPECT_EQ(vo::status_of([]() -> std::uint32_t { throw std::length_error("longer than a string holds"); }),
              PIPE_ERR_NO_MEMORY);
    EXPECT_EQ(vo::status_of([]() -> std::uint32_t { throw std::runtime_error("unexpected"); }), PIPE_ERR_INTERNAL);
    EXPECT_EQ(vo::status_of([]() -> std::uint32_t { throw 42; }), PIPE_ERR_INTERNAL) << "not even an exception class";
}

}  // namespace
