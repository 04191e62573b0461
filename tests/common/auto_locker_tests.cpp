/*
 * Checks that auto_locker holds a critical section for exactly its scope and, when given a line
 * number, traces it only after leaving. Exclusion is observed from outside: a second thread tries
 * to enter the same section, must stay out while the locker lives, and must get in afterwards.
 * Flags shared between the two threads report its progress. The trace tests install a sink that
 * waits for that thread to get in before it records the text, which turns the order of leaving and
 * tracing into a recorded value. The sink's record is one static object, so each trace test clears
 * it first.
 */
#include "threads/auto_locker.h"

#include "common/trace.h"
#include "platform/platform.h"

#include "support/eventually.h"
#include "support/watched_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vo::test::eventually_set;
using vo::test::stays_unset;
using vo::platform::critical_section;

// A section and the flags of a second thread that tries to enter it.
struct contended_section {
    contended_section() { vo::platform::initialize_critical_section(section); }
    ~contended_section() { vo::platform::delete_critical_section(section); }
    contended_section(const contended_section&) = delete;
    contended_section& operator=(const contended_section&) = delete;

    critical_section section;
    // Set just before the attempt to enter, so it tells that the thread has started, not that it
    // is already blocked.
    std::atomic<bool> waiting{false};
    std::atomic<bool> entered{false};
};

// The second thread: enters the section once and leaves. It shares the
// section, so that a locker that never leaves fails the test without hanging
// it or leaving the thread on freed memory.
class contender {
public:
    // The lambda owns a copy of the shared pointer, so the section is deleted only when both the
    // test and the thread have let go of it.
    explicit contender(std::shared_ptr<contended_section> shared)
        : m_thread([shared = std::move(shared)] {
              shared->waiting.store(true);
              vo::platform::enter_critical_section(shared->section);
              shared->entered.store(true);
              vo::platform::leave_critical_section(shared->section);
          })
    {
    }

private:
    vo::test::watched_thread m_thread;
};

// Holding the section, starts a contender and sees it kept out.
std::unique_ptr<contender> start_kept_out(const std::shared_ptr<contended_section>& shared)
{
    auto other = std::make_unique<contender>(shared);
    // Waiting for the thread to start comes first; otherwise the next check could pass merely
    // because the thread had not run yet.
    EXPECT_TRUE(eventually_set(shared->waiting));
    EXPECT_TRUE(stays_unset(shared->entered)) << "let in while the locker holds the section";
    // Handed to the caller rather than destroyed here, because the thread cannot finish until the
    // caller's locker leaves the section.
    return other;
}

// The ways out of a locker's scope.
struct exit_path {
    const char* name;
    // Runs while_held inside a locker's scope and returns only after that scope has been left in
    // this path's way.
    void (*hold)(critical_section& section, const std::function<void()>& while_held);
};

void PrintTo(const exit_path& path, std::ostream* out) { *out << path.name; }

void leave_by_scope_end(critical_section& section, const std::function<void()>& while_held)
{
    {
        auto_locker lock(&section);
        while_held();
    }
}

void leave_by_return(critical_section& section, const std::function<void()>& while_held)
{
    // The return leaves from inside a loop, so the locker's destructor is the only thing that can
    // release the section.
    for (;;) {
        auto_locker lock(&section);
        while_held();
        return;
    }
}

void leave_by_exception(critical_section& section, const std::function<void()>& while_held)
{
    try {
        auto_locker lock(&section);
        while_held();
        // Unwinding destroys the locker before the handler runs. The exception is caught in this
        // function, so the test goes on to check that the contender gets in.
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
}

class AutoLockerExitTest : public testing::TestWithParam<exit_path> {};

TEST_P(AutoLockerExitTest, HoldsTheSectionForItsScopeAndLeavesItOnTheWayOut)
{
    const auto shared = std::make_shared<contended_section>();
    std::unique_ptr<contender> other;
    // The contender is started in the callback but kept outside it, so it outlives the locker's
    // scope and can be watched entering.
    GetParam().hold(shared->section, [&] { other = start_kept_out(shared); });
    EXPECT_TRUE(eventually_set(shared->entered)) << "not let in after the locker's scope";
}

INSTANTIATE_TEST_SUITE_P(AutoLockerTest, AutoLockerExitTest,
                         testing::Values(exit_path{"ScopeEnd", &leave_by_scope_end},
                                         exit_path{"Return", &leave_by_return},
                                         exit_path{"Exception", &leave_by_exception}),
                         [](const testing::TestParamInfo<exit_path>& info) { return info.param.name; });

// The trace sink of these tests: each text, and whether the contender had got
// into the section by the time the text was traced.
struct traced {
    // Guards the two vectors, which grow together so that equal indexes belong to one text. The
    // watched pointer is atomic because the sink reads it before taking this lock.
    std::mutex lock;
    std::vector<std::string> texts;
    std::vector<bool> section_free;
    std::atomic<const contended_section*> watched{nullptr};
};

// The sink is a plain function that receives only the text, so its record has to be reachable
// without a context argument.
traced& trace_record()
{
    static traced record;
    return record;
}

void recording_sink(const char* text)
{
    auto& record = trace_record();
    // With no section watched, the text is recorded as traced while the section was not free.
    const contended_section* watched = record.watched.load();
    // A text traced while the section is still held would keep the
    // contender out for the whole wait.
    const bool free = watched != nullptr && eventually_set(watched->entered, 5s);
    std::lock_guard hold(record.lock);
    record.texts.emplace_back(text);
    record.section_free.push_back(free);
}

class AutoLockerTraceTest : public testing::Test {
protected:
    void SetUp() override
    {
        auto& record = trace_record();
        std::lock_guard hold(record.lock);
        record.texts.clear();
        record.section_free.clear();
        vo::trace::set_sink(&recording_sink);
    }
    void TearDown() override
    {
        // The sink goes first, then the pointer, which refers to a section owned by the finished
        // test and must not reach the next one.
        vo::trace::set_sink(nullptr);
        trace_record().watched.store(nullptr);
    }

    static std::vector<std::string> texts()
    {
        std::lock_guard hold(trace_record().lock);
        return trace_record().texts;
    }
};

struct line_case {
    std::int32_t line;
    std::vector<std::string> expected;
};

void PrintTo(const line_case& line, std::ostream* out) { *out << "line " << line.line; }

class AutoLockerLineTest : public AutoLockerTraceTest, public testing::WithParamInterface<line_case> {};

TEST_P(AutoLockerLineTest, TracesItsLineAfterLeavingUnlessItIsMinusOne)
{
    const auto shared = std::make_shared<contended_section>();
    // Must be set before the locker's scope ends, since the sink reads it while the locker is
    // being destroyed.
    trace_record().watched.store(shared.get());
    std::unique_ptr<contender> other;
    {
        auto_locker lock(&shared->section, GetParam().line);
        other = start_kept_out(shared);
        EXPECT_TRUE(texts().empty()) << "traced before leaving";
    }
    EXPECT_TRUE(eventually_set(shared->entered));
    EXPECT_EQ(texts(), GetParam().expected);
    std::lock_guard hold(trace_record().lock);
    // Expects one true for each expected text; for line -1 both vectors are empty.
    EXPECT_EQ(trace_record().section_free, std::vector<bool>(GetParam().expected.size(), true))
        << "traced while the section was still held";
}

// Only -1 silences the trace: its neighbours 0 and -2 are traced, so a check for any negative line
// would fail here.
INSTANTIATE_TEST_SUITE_P(AutoLockerTest, AutoLockerLineTest,
                         testing::Values(line_case{-1, {}}, line_case{0, {"auto_locker un_lock line = 0\n"}},
                                         line_case{-2, {"auto_locker un_lock line = -2\n"}},
                                         line_case{1234, {"auto_locker un_lock line = 1234\n"}}),
                         [](const testing::TestParamInfo<line_case>& info) {
                             const auto line = info.param.line;
                             // GoogleTest allows only letters, digits and underscores in a test
                             // name, so -2 becomes "LineMinus2".
                             return "Line" + (line < 0 ? "Minus" + std::to_string(-line) : std::to_string(line));
                         });

TEST_F(AutoLockerTraceTest, ANullSectionDoesNothing)
{
    { auto_locker lock(nullptr); }
    EXPECT_TRUE(texts().empty());
}

}  // namespace
