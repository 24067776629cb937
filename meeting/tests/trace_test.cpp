// The trace shim: the component found beside the program, level gating,
// line composition and segmenting, and a host without the component.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <mtgtrace/MtgTrace.h>
#include <win32_testing.h>

#include "trace.h"

using namespace mtgxml;

namespace {

// Each test starts with an empty record and the trace level it sets.
class TraceTest : public testing::Test {
protected:
    void SetUp() override {
        mtgtrace::takeRecords();
        previousLevel_ = ZORVEXSETTRACELEVEL(1);
    }
    void TearDown() override { ZORVEXSETTRACELEVEL(previousLevel_); }

private:
    int previousLevel_ = 1;
};

TEST_F(TraceTest, TheComponentBesideTheProgramIsLoadedWithEveryExport) {
    const TraceModule& trace = CurrentTraceModule();
    ASSERT_NE(nullptr, trace.module);
    const FARPROC exports[] = {trace.trace,         trace.traceRaw,
                               trace.traceA,        trace.traceRawA,
                               trace.dumpToFile,    trace.isDebugMode,
                               trace.dumpFileClose, trace.setTraceLevel,
                               trace.getTraceLevel, trace.setExternalLoggerHandler,
                               trace.initTrace};
    for (FARPROC function : exports)
        EXPECT_NE(nullptr, function);
    EXPECT_EQ(reinterpret_cast<FARPROC>(&ZORVEXTRACERAW), trace.traceRaw)
        << "the same component the test reads";
}

TEST_F(TraceTest, LinesBelowTheTraceLevelAreNotWritten) {
    struct Row {
        int traceLevel;
        int lineLevel;
        bool written;
        int writtenLevel;
    };
    const Row rows[] = {
        {4, 1, false, 0}, // a request started, with the level at 4
        {4, 8, true, 8},  // a failure
        {4, 4, true, 4},  {2, 2, true, 2},
        {1, 3, true, 1}, // levels other than 1, 2, 4 and 8 go out as 1
        {1, 16, true, 1}, {8, 4, false, 0},
        {1, 0, false, 0},
    };
    for (const Row& row : rows) {
        ZORVEXSETTRACELEVEL(row.traceLevel);
        logstream<wchar_t>(row.lineLevel) << L"CMeetingApi::Stop" << L" " << L"message";
        std::vector<mtgtrace::Record> records = mtgtrace::takeRecords();
        ASSERT_EQ(row.written ? 1u : 0u, records.size())
            << "trace level " << row.traceLevel << ", line level " << row.lineLevel;
        if (row.written) {
            EXPECT_EQ(row.writtenLevel, records[0].level);
            EXPECT_EQ(0, records[0].flags);
            EXPECT_FALSE(records[0].tagged);
            EXPECT_EQ(L"CMeetingApi::Stop message", records[0].text);
        }
    }
}

TEST_F(TraceTest, PiecesAreTextsAndDecimalNumbersAndANullTextIsSkipped) {
    const wchar_t* missing = nullptr;
    std::wstring key = L"123,456";
    logstream<wchar_t>(8) << L"CMeetingApi::OnXMLResponse" << L" " << missing << L"callType: " << 4
                          << L", " << -12L << L", " << 4000000000u << L" " << key;
    std::vector<mtgtrace::Record> records = mtgtrace::takeRecords();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(L"CMeetingApi::OnXMLResponse callType: 4, -12, 4000000000 123,456", records[0].text);

    logstream<wchar_t>(1) << L"";
    records = mtgtrace::takeRecords();
    ASSERT_EQ(1u, records.size()) << "an empty line is still a line";
    EXPECT_EQ(L"", records[0].text);
}

struct Segment {
    bool tagged;
    int number;
    size_t characters;
};

struct SegmentCase {
    size_t characters;
    std::vector<Segment> segments;
};

class SegmentTest : public TraceTest, public testing::WithParamInterface<SegmentCase> {};

TEST_P(SegmentTest, LongLinesGoOutInNumberedSegmentsOf2047Characters) {
    const SegmentCase& c = GetParam();
    std::wstring line;
    for (size_t i = 0; i < c.characters; ++i)
        line += wchar_t(L'a' + i % 26);
    logstream<wchar_t>(8) << line;

    std::vector<mtgtrace::Record> records = mtgtrace::takeRecords();
    ASSERT_EQ(c.segments.size(), records.size());
    std::wstring joined;
    for (size_t i = 0; i < records.size(); ++i) {
        const Segment& expected = c.segments[i];
        EXPECT_EQ(8, records[i].level);
        EXPECT_EQ(expected.tagged, records[i].tagged);
        if (expected.tagged) {
            EXPECT_EQ(L"[trace segment : " + std::to_wstring(expected.number) + L"]",
                      records[i].tag);
        }
        EXPECT_EQ(expected.characters, records[i].text.size()) << "segment " << i;
        joined += records[i].text;
    }
    EXPECT_EQ(line, joined);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, SegmentTest,
    testing::Values(SegmentCase{10, {{false, 0, 10}}}, SegmentCase{2047, {{false, 0, 2047}}},
                    SegmentCase{2048, {{true, 0, 2047}, {true, 1, 1}}},
                    SegmentCase{4093, {{true, 0, 2047}, {true, 1, 2046}}},
                    // Twice 2047: the zero makes a third, empty segment.
                    SegmentCase{4094, {{true, 0, 2047}, {true, 1, 2047}, {true, 2, 0}}}),
    [](const testing::TestParamInfo<SegmentCase>& info) {
        return std::to_string(info.param.characters);
    });

TEST(TraceBufferTest, AppendedTextsJoinAndANullTextIsWrittenAsNull) {
    TraceBuffer buffer(2);
    EXPECT_EQ(0u, buffer.length());
    buffer.AppendTraceText(L"Request: ");
    buffer.AppendTraceText(nullptr);
    buffer.AppendTraceText(L"");
    buffer.AppendTraceText(L" end");
    EXPECT_EQ(std::wstring(L"Request: null end"), buffer.text());
    EXPECT_EQ(18u, buffer.length());
    EXPECT_EQ(2, buffer.level());
}

// Swaps entries of the trace state for the test's length.
class TraceStateSwap {
public:
    TraceStateSwap() : saved_(CurrentTraceModule()) {}
    ~TraceStateSwap() { CurrentTraceModule() = saved_; }

private:
    TraceModule saved_;
};

TEST_F(TraceTest, AComponentWithoutItsLevelOrWritingExportsDropsOrPassesLines) {
    TraceStateSwap swap;
    ZORVEXSETTRACELEVEL(8);
    CurrentTraceModule().getTraceLevel = nullptr;
    EXPECT_TRUE(IsTraceLevelEnabled(1)) << "every level from 1 passes";
    EXPECT_FALSE(IsTraceLevelEnabled(0));
    // The component itself would keep every line now.
    ZORVEXSETTRACELEVEL(0);
    logstream<wchar_t>(1) << L"passes";
    logstream<wchar_t>(0) << L"dropped";
    std::vector<mtgtrace::Record> records = mtgtrace::takeRecords();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(L"passes", records[0].text);

    // Without its writing export the component gets nothing.
    CurrentTraceModule().traceRaw = nullptr;
    logstream<wchar_t>(8) << L"composed only";
    EXPECT_TRUE(mtgtrace::takeRecords().empty());
}

TEST_F(TraceTest, AHostWithoutTheComponentInItsFolderRunsWithoutTraceOutput) {
    std::string host = win32testing::programFolder() + "/notrace/mtgxmlbridge_notrace_host";
    win32testing::Process process = win32testing::spawnProgram(host);
    EXPECT_EQ(0, process.wait());
}

} // namespace
