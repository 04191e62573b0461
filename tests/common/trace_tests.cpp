/*
 * Checks that TraceMsg formats its arguments as printf does and hands the finished text to
 * whichever sink is installed at that moment, on the calling thread. A fixture installs a sink
 * that appends each text and its thread id to one process-wide record under a mutex, and the tests
 * compare that record with what they traced. The fixture empties the record before each test and
 * removes the sink after it, so nothing carries over. Separate tests use the library's own debug
 * output sink and watch the platform's channel: the debugger exception on Windows, standard error
 * elsewhere.
 */
#include "common/trace.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <cstdlib>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the sink received, and on which threads.
struct received {
    std::mutex lock;
    std::vector<std::string> texts;
    std::vector<std::thread::id> threads;
};

received& capture()
{
    static received all;
    return all;
}

// Both vectors grow under one lock, so the text and the thread id at the same index belong to the
// same call. The text is copied, so the pointer need not outlive the call.
void capturing_sink(const char* text)
{
    std::lock_guard hold(capture().lock);
    capture().texts.emplace_back(text);
    capture().threads.push_back(std::this_thread::get_id());
}

std::vector<std::string> texts()
{
    std::lock_guard hold(capture().lock);
    return capture().texts;
}

class TraceTest : public testing::Test {
protected:
    void SetUp() override
    {
        {
            // The inner block releases the lock before the sink is installed; the record is
            // already empty by then.
            std::lock_guard hold(capture().lock);
            capture().texts.clear();
            capture().threads.clear();
        }
        vo::trace::set_sink(&capturing_sink);
    }
    void TearDown() override { vo::trace::set_sink(nullptr); }
};

struct format_case {
    const char* name;
    std::function<void()> trace;
    std::string expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the structure's raw bytes.
void PrintTo(const format_case& format, std::ostream* out) { *out << format.name; }

class TraceFormatTest : public TraceTest, public testing::WithParamInterface<format_case> {};

TEST_P(TraceFormatTest, FormatsLikePrintfAndHandsTheSinkOneText)
{
    GetParam().trace();
    // The comparison is with a vector of exactly one text, so output split into pieces or
    // delivered twice fails. The "Empty" case likewise expects one empty text, not an empty
    // record.
    EXPECT_EQ(texts(), std::vector<std::string>{GetParam().expected});
}

// The sizes of the library's texts: a pipe name of 290 characters is traced
// whole.
const std::string long_name(290, 'n');

INSTANTIATE_TEST_SUITE_P(
    TraceTest, TraceFormatTest,
    testing::Values(format_case{"Plain", [] { TraceMsg("no arguments\n"); }, "no arguments\n"},
                    format_case{"Integers", [] { TraceMsg("%d %u %x %08X", -12, 34u, 0xabcu, 0x5B0E299u); },
                                "-12 34 abc 05B0E299"},
                    format_case{"StringsAndCharacters", [] { TraceMsg("[%s|%-4s|%c|%%]", "pipe", "ab", 'z'); },
                                "[pipe|ab  |z|%]"},
                    format_case{"Floating", [] { TraceMsg("%.2f", 2.345678); }, "2.35"},
                    format_case{"Empty", [] { TraceMsg("%s", ""); }, ""},
                    format_case{"LongPipeName", [] { TraceMsg("pipe %s closed", long_name.c_str()); },
                                "pipe " + long_name + " closed"}),
    [](const testing::TestParamInfo<format_case>& info) { return info.param.name; });

TEST_F(TraceTest, TextsGoToTheSinkInstalledAtTheTimeAndNowhereWithoutOne)
{
    TraceMsg("first");
    vo::trace::set_sink(nullptr);
    TraceMsg("dropped");
    vo::trace::set_sink(&capturing_sink);
    TraceMsg("second %d", 2);
    EXPECT_EQ(texts(), (std::vector<std::string>{"first", "second 2"}));
}

TEST_F(TraceTest, TheSinkRunsOnTheTracingThread)
{
    std::thread::id tracer;
    // The join comes before both reads below: it makes `tracer` visible here and guarantees that
    // the text has been recorded.
    std::thread([&] {
        tracer = std::this_thread::get_id();
        TraceMsg("from another thread");
    }).join();
    // Locked here rather than through texts(), because the thread ids are read too; calling
    // texts() under this lock would lock a non-recursive mutex twice.
    std::lock_guard hold(capture().lock);
    EXPECT_EQ(capture().texts, std::vector<std::string>{"from another thread"});
    EXPECT_EQ(capture().threads, std::vector<std::thread::id>{tracer});
}

#if defined(_WIN32)

// OutputDebugStringA hands its text to a debugger by raising
// DBG_PRINTEXCEPTION_C, which a vectored handler sees before anyone else.
std::string& debugger_saw()
{
    static std::string text;
    return text;
}

LONG CALLBACK watch_debug_output(EXCEPTION_POINTERS* exception)
{
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    if (record.ExceptionCode == DBG_PRINTEXCEPTION_C && record.NumberParameters >= 2)
        debugger_saw() += reinterpret_cast<const char*>(record.ExceptionInformation[1]);
    // Continuing the search lets OutputDebugStringA reach its own handler for the exception it
    // raised.
    return EXCEPTION_CONTINUE_SEARCH;
}

TEST(TraceDebugOutput, TheDefaultSinkHandsEachTextToTheDebugger)
{
    void* watcher = AddVectoredExceptionHandler(1, watch_debug_output);
    ASSERT_NE(watcher, nullptr);
    vo::trace::set_sink(vo::trace::debug_output);
    TraceMsg("to the debugger %d\n", 7);
    vo::trace::set_sink(nullptr);
    RemoveVectoredExceptionHandler(watcher);
    EXPECT_EQ(debugger_saw(), "to the debugger 7\n");
}

#else

TEST(TraceDebugOutput, TheDefaultSinkWritesEachTextToStandardError)
{
    testing::internal::CaptureStderr();
    vo::trace::set_sink(vo::trace::debug_output);
    TraceMsg("to standard error %d\n", 7);
    vo::trace::set_sink(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to standard error 7\n");
}

// A death test's statement runs in a new process, where no test has set a sink.
TEST(TraceDebugOutputDeathTest, AProcessStartsWithTheDefaultSink)
{
    EXPECT_DEATH(
        {
            TraceMsg("traced in a new process %d\n", 7);
            std::abort();
        },
        "traced in a new process 7");
}

#endif

}  // namespace
