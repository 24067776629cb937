// The plugin's log lines name the statements that wrote them: code that
// several paths share (the contact resolvers, the windows' deletion, the
// About menu) writes each line under one function, whichever path ran it.
#include "PluginFixture.h"

#include <FennicLogControl.h>

#include <map>
#include <set>

namespace {

using plugin_test::PluginFixture;

class LogLines : public PluginFixture {
protected:
    void SetUp() override {
        fenniclogger::setLevel("", FennicLogLevel_Trace);
        PluginFixture::SetUp();
    }
    void TearDown() override {
        PluginFixture::TearDown();
        fenniclogger::reconfigure();
    }
    // Closes the plugin's windows; their objects go with their events.
    void closeWindows() {
        for (HWND window : openWindows())
            SendMessageW(window, WM_CLOSE, 0, 0);
        deliverEvents();
    }

    fenniclogger::FennicLogCapture log;
};

TEST_F(LogLines, SharedCodeNamesItsOwnStatements) {
    bridge.add("alice@x.example", L"Alice",
               {{LyncInfoType_WorkPhone, L"100"}, {LyncInfoType_MobilePhone, L"200"}});
    bridge.add("bob@x.example", L"Bob", {{LyncInfoType_OtherPhone, L"400"}});
    // A contact of several numbers from the command line and dropped, and a
    // conference of each: the same resolvers for two paths.
    plugin->onCommandLineInputCall(L"alice@x.example");
    closeWindows();
    EXPECT_TRUE(drop(L"alice@x.example"));
    closeWindows();
    plugin->onCommandLineInputCall(L"bob@x.example,12345");
    plugin->processMultiUri({"bob@x.example", "12345"});
    // The About window from the menu, closed; then each window deleted
    // when there is none.
    EXPECT_EQ(plugin->onShellMenuCommandExecuted(plugin->firstCommandId(), 0, nullptr, 0), S_OK);
    closeWindows();
    plugin->destroyMultiplePhonesDialog();
    plugin->destroyAboutDialog();
    plugin->destroyNoPhoneDialog();

    // Where a line was written: its file, line and function.
    auto placesOf = [&](const char* text) {
        std::set<std::string> places;
        for (const auto& line : log.find(text))
            places.insert(line.file + ":" + std::to_string(line.line) + " " + line.function);
        return places;
    };
    // The resolvers' lines, written for both paths, name the resolvers'
    // statements, whichever path ran them.
    for (const char* text : {"Multiple phone numbers list for right clicked contact",
                             "OtherPhone: ", "Creating a conference. Participants: ",
                             "phone: 12345"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(log.find(text).size(), 2u);
        EXPECT_EQ(placesOf(text).size(), 1u);
    }
    // Each deletion without a window names its own function and statement.
    EXPECT_EQ(log.find("with null pointer.").size(), 3u);
    std::set<int> deletionLines;
    for (const auto& line : log.find("with null pointer."))
        deletionLines.insert(line.line);
    EXPECT_EQ(deletionLines.size(), 3u);
    EXPECT_EQ(placesOf("with null pointer.").size(), 3u);
    // A source that one file writes: no line of it stands for two functions.
    std::map<std::string, std::set<std::string>> functionsAt;
    for (const auto& line : log.lines())
        if (line.file == "src\\AboutMenuManager" || line.file == "src\\OstwickFeatureSetListener")
            functionsAt[line.file + ":" + std::to_string(line.line)].insert(line.function);
    EXPECT_GE(functionsAt.size(), 6u);
    for (const auto& [place, functions] : functionsAt)
        EXPECT_EQ(functions.size(), 1u) << place;
}

} // namespace
