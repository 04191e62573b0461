// What a send tells on standard error once it has waited a second: the note
// names the likely cause, which for a repeat is the server still ending the
// tool's own previous send.
#include "send_progress.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vo::tool::send_progress;
using vo::tool::watcher;

struct late_note_case {
    const char* label;
    bool one_shot;
    bool follows_own_send;
    const char* says;      // the note holds this
    const char* not_says;  // and not this
};

const late_note_case late_note_cases[] = {
    {"first_one_shot", true, false,
     "vopipe: no server has taken the message after 1.0 s: no server of 'p' is listening, or every instance is busy",
     "previous send"},
    {"repeated_one_shot", true, true,
     "vopipe: no server has taken the message after 1.0 s: most likely the server of 'p' is still ending the previous send's connection (a server listens again about "
     "100 ms after a connection ends), so the library's first open found it busy; the library tries to open the "
     "pipe 7 times",
     "no server of 'p' is listening"},
    // Through a kept handle there is no open between the sends.
    {"repeated_through_a_handle", false, true,
     "vopipe: the send is taking longer than expected: the server is slow to read", "previous send"},
};

class SendProgressLateNote : public testing::TestWithParam<late_note_case> {};

TEST_P(SendProgressLateNote, NamesTheLikelyCause)
{
    const late_note_case& c = GetParam();
    testing::internal::CaptureStderr();
    {
        send_progress progress("p", 5, c.one_shot, c.follows_own_send);
        progress.tick(watcher::seconds{0.5});  // not late yet
        progress.tick(watcher::seconds{1.0});
        progress.tick(watcher::seconds{1.5});  // told once
        progress.finished(0, watcher::seconds{1.6});
    }
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_NE(told.find(c.says), std::string::npos) << told;
    EXPECT_EQ(told.find(c.not_says), std::string::npos) << told;
    // One note, one line.
    EXPECT_EQ(told.find('\n'), told.size() - 1) << told;
}

INSTANTIATE_TEST_SUITE_P(Cases, SendProgressLateNote, testing::ValuesIn(late_note_cases),
                         [](const testing::TestParamInfo<late_note_case>& info) { return info.param.label; });

}  // namespace
