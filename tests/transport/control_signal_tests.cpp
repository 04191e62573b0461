/*
 * Feeds byte strings to the exit and close recognisers and checks that each accepts just its own
 * text followed by one NUL and nothing more. Every row goes to both recognisers, so a row also
 * shows that neither takes the other's signal.
 */
#include "common/pipe_constants.h"
#include "transport/control_signals.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct signal_case {
    const char* name;
    // A std::string, so a NUL inside or at the end counts towards the length that is passed on.
    std::string bytes;
    bool exit;
    bool close;
};

const std::string exit_text = vo::PIPE_EXIT_SIGNAL;
const std::string close_text = vo::PIPE_CLOSE_SIGNAL;

class ControlSignal : public testing::TestWithParam<signal_case> {};

TEST_P(ControlSignal, IsRecognisedOnlyWithItsNul)
{
    const auto& c = GetParam();
    const auto length = static_cast<std::uint32_t>(c.bytes.size());
    EXPECT_EQ(IsExitSignal(c.bytes.data(), length), c.exit);
    EXPECT_EQ(IsCloseSignal(c.bytes.data(), length), c.close);
}

// The two flags are the expected answers for exit and close; the rows that lack the NUL, replace
// it or go on after it expect false from both.
INSTANTIATE_TEST_SUITE_P(
    Signals, ControlSignal,
    testing::Values(signal_case{"ExitWithNul", exit_text + '\0', true, false},
                    signal_case{"CloseWithNul", close_text + '\0', false, true},
                    signal_case{"ExitWithoutNul", exit_text, false, false},
                    signal_case{"CloseWithoutNul", close_text, false, false},
                    signal_case{"ExitWithOtherLastByte", exit_text + 'x', false, false},
                    signal_case{"CloseWithOtherLastByte", close_text + 'x', false, false},
                    signal_case{"ExitWithTrailingByte", exit_text + '\0' + 'x', false, false},
                    signal_case{"Empty", "", false, false}),
    [](const testing::TestParamInfo<signal_case>& info) { return std::string(info.param.name); });

}  // namespace
