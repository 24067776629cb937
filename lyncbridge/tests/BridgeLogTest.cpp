// The bridge's log macros: a line below its logger's level builds no text; a
// line at its level is written once, wide text as UTF-8; a line of the event
// sinks names the statement that wrote it.
#include "BridgeLog.h"
#include "DispatchEventHandler.h"

#include <FennicLogControl.h>
#include <logtest/WrittenLine.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// Counts how often a line's text was built.
struct Counted {
    int* built;
};
std::wostream& operator<<(std::wostream& out, const Counted& counted) {
    ++*counted.built;
    return out << L"b\u00FCilt";
}
std::ostream& operator<<(std::ostream& out, const Counted& counted) {
    ++*counted.built;
    return out << "built";
}

TEST(BridgeLogMacros, BuildTheirTextOnlyForLinesThatAreWritten) {
    fenniclogger::FennicLogCapture capture;
    int built = 0;
    auto logEach = [&] {
        BRIDGE_LOG(LyncBridge::bridgeLogger(), FennicLogLevel_Info, "src\\Test", "Test::narrow",
                   "narrow " << Counted{&built});
        BRIDGE_WLOG(LyncBridge::bridgeLogger(), FennicLogLevel_Info, "src\\Test", "Test::wide",
                    L"wide " << Counted{&built});
        BRIDGE_WDEBUG(LyncBridge::bridgeLogger(), "src\\Test", "Test::debug",
                      L"debug " << Counted{&built});
    };

    fenniclogger::setLevel("LyncBridge", FennicLogLevel_Warning);
    logEach();
    EXPECT_EQ(built, 0);
    EXPECT_TRUE(capture.lines().empty());

    fenniclogger::setLevel("LyncBridge", FennicLogLevel_Debug);
    logEach();
    EXPECT_EQ(built, 3);
    ASSERT_EQ(capture.lines().size(), 3u);
    EXPECT_EQ(capture.lines()[0].text, "narrow built");
    EXPECT_EQ(capture.lines()[1].text, "wide b\xC3\xBCilt");
    EXPECT_EQ(capture.lines()[2].level, FennicLogLevel_Debug);
    fenniclogger::reconfigure();
}

// Read back from the log file, a sink's line names the sinks' header, the
// line of the statement that wrote it and the sink's operation.
TEST(BridgeLogMacros, ASinkLineNamesTheStatementThatWroteIt) {
    typedef LyncBridge::DispatchEventHandler<OCOM::IContact, OCOM::_IContactEvents> ContactSink;
    void (*const ignore)(DISPPARAMS*) = [](DISPPARAMS*) {};
    ContactSink* sink = new ContactSink(nullptr, ignore); // no source to advise
    EXPECT_EQ(sink->Release(), 0u);

    const char* const text = "Failed to obtain connection point container.";
    const auto written = logtest::lastLineWith(fenniclogger::logFilePath(), text);
    ASSERT_NE(written.line, 0);
    EXPECT_EQ(written.file, "src\\DispatchEventHandler");
    EXPECT_THAT(written.head, testing::EndsWith(" DispatchEventHandler LyncBridge::"
                                                "DispatchEventHandler<struct OCOM::IContact,"
                                                "struct OCOM::_IContactEvents>::SetupSink"));
    EXPECT_THAT(logtest::statementAt("lyncbridge/src/DispatchEventHandler.h", written.line),
                testing::HasSubstr(text));
}

} // namespace
