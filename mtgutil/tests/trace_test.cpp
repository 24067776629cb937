// The trace sink in each mode.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <mtgutil/trace.h>

#include "../src/internal.h"
#include "test_support.h"

namespace {

std::vector<std::wstring> g_debugger;
void capture(const wchar_t* text) {
    g_debugger.push_back(text);
}

void trace_a(const char* format, ...) {
    va_list args;
    va_start(args, format);
    at_vtrace_a(format, args);
    va_end(args);
}

void trace_w(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    at_vtrace_w(format, args);
    va_end(args);
}

struct Collector : AT::ITraceCallback {
    std::vector<std::wstring> texts;
    void Trace(const wchar_t* format, va_list args) override {
        wchar_t buffer[4096];
        std::vswprintf(buffer, 4096, format, args);
        texts.push_back(buffer);
    }
};

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        mtgutil::reset_trace();
        g_debugger.clear();
        mtgutil::set_debug_output(capture);
    }
    void TearDown() override {
        mtgutil::reset_trace();
        mtgutil::set_debug_output(nullptr);
    }
};

TEST_F(TraceTest, SettingReturnsPreviousMode) {
    EXPECT_EQ(at_set_trace(2, nullptr, nullptr), 0);
    EXPECT_EQ(at_set_trace(3, nullptr, nullptr), 2);
    EXPECT_EQ(at_set_trace(0, nullptr, nullptr), 3);
}

TEST_F(TraceTest, DebuggerOutputIsCutAt2047) {
    trace_w(L"n=%d", 5);
    std::string big(3000, 'x');
    trace_w(L"%s", big.c_str());
    ASSERT_EQ(g_debugger.size(), 4u);
    EXPECT_EQ(g_debugger[0], L"n=5");
    EXPECT_EQ(g_debugger[1], L"\n");
    EXPECT_EQ(g_debugger[2], std::wstring(2047, L'x'));
    EXPECT_EQ(g_debugger[3], L"\n");
}

TEST_F(TraceTest, NarrowTextIsNeverReadAsAFormat) {
    Collector collector;
    at_set_trace(AT_TRACE_CALLBACK, &collector, nullptr);
    trace_a("%s", "100% %n %s done");
    trace_w(L"%d%%", 7);
    ASSERT_EQ(collector.texts.size(), 2u);
    EXPECT_EQ(collector.texts[0], L"100% %n %s done");
    EXPECT_EQ(collector.texts[1], L"7%");

    at_set_trace(0, nullptr, nullptr);
    trace_a("%s", "50% %x");
    ASSERT_EQ(g_debugger.size(), 2u);
    EXPECT_EQ(g_debugger[0], L"50% %x");

    // A message of 2048 bytes or more arrives empty.
    std::string big(2048, 'y');
    trace_a("%s", big.c_str());
    ASSERT_EQ(g_debugger.size(), 4u);
    EXPECT_EQ(g_debugger[2], L"");

    at_set_trace(AT_TRACE_CALLBACK, nullptr, nullptr); // null object: nothing happens
    trace_a("dropped");
    EXPECT_EQ(g_debugger.size(), 4u);
}

TEST_F(TraceTest, FileAppendsLines) {
    mtgutil_test::TestFolder folder;
    ASSERT_TRUE(folder.made());
    std::string file = mtgutil_test::crt_path(folder(L"trace.log"));
    at_set_trace(AT_TRACE_FILE, const_cast<char*>(file.c_str()), nullptr);
    trace_a("first %d%%", 1);
    trace_w(L"second %ls", L"\u00e9");
    std::string big(2100, 'z');
    trace_a("%s", big.c_str());
    std::string content;
    ASSERT_EQ(at_fs_read(folder(L"trace.log").c_str(), content), 1);
    // A text file: its lines end as the platform's do.
#if defined(_WIN32)
    EXPECT_EQ(content, "first 1%\r\nsecond \xc3\xa9\r\n\r\n");
#else
    EXPECT_EQ(content, "first 1%\nsecond \xc3\xa9\n\n");
#endif

    std::string unwritable = mtgutil_test::crt_path(folder(L"missing\\trace.log"));
    at_set_trace(AT_TRACE_FILE, const_cast<char*>(unwritable.c_str()), nullptr);
    trace_a("lost"); // no output, no error
    EXPECT_TRUE(g_debugger.empty());
}

TEST_F(TraceTest, ConsoleWritesWithoutLineFeed) {
    at_set_trace(AT_TRACE_CONSOLE, nullptr, nullptr);
    ::testing::internal::CaptureStdout();
    trace_a("a%d", 1);
    trace_w(L"b%d", 2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "a1b2");
}

} // namespace
