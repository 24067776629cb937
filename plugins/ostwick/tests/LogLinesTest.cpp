// The plugin's log lines name the statements that wrote them: code that
// several paths share writes each line under one function and line. The
// windows' deletion and the About menu write their own; the contact
// resolvers write in their caller's place, under the operation of the path
// that ran them.
#include "PluginFixture.h"

#include <FennicLogControl.h>
#include <logtest/WrittenLine.h>

#include <gmock/gmock.h>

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
    // Carol's numbers are found under her framework contact's JID only.
    bridge.add("carol.jid@x.example", L"Carol",
               {{LyncInfoType_WorkPhone, L"500"}, {LyncInfoType_OtherPhone, L"600"}});
    factory.contacts->byAddress["carol@x.example"] =
        std::make_shared<FennicUnified::Contact>("carol.jid@x.example", "Carol", "");
    // A contact of several numbers from the command line and dropped, one
    // dropped whose numbers the retry under the JID finds, and a conference
    // of each path: the same resolvers for every path.
    plugin->onCommandLineInputCall(L"alice@x.example");
    closeWindows();
    EXPECT_TRUE(drop(L"alice@x.example"));
    closeWindows();
    EXPECT_TRUE(drop(L"carol@x.example"));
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
    // The resolvers' lines name the operation of the path that ran them
    // (the command line's request, a drop of one address, its retry under
    // the JID, a drop of several), each at the line where that operation
    // called the resolver.
    const std::string commandLine = "OstwickPlugin::onCommandLineInputCall",
                      single = "OstwickPlugin::processSingleUri",
                      underJid = "OstwickPlugin::performOstwickJIDLookUp",
                      multi = "OstwickPlugin::processMultiUri";
    const std::map<std::string, std::string> fileOf = {
        {commandLine, "plugins/ostwick/src/CommandLineRequests.cpp"},
        {single, "plugins/ostwick/src/ContactResolution.cpp"},
        {underJid, "plugins/ostwick/src/ContactResolution.cpp"},
        {multi, "plugins/ostwick/src/ContactResolution.cpp"}};
    const struct {
        const char* text;
        std::vector<std::string> functions; // of its lines, in order
        const char* resolver;               // called at each line's place
    } resolved[] = {
        {"Multiple phone numbers list for right clicked contact",
         {commandLine, single},
         "resolveSingleContact("},
        {"Multiple phone numbers list for dropped contact based on Ostwick lookup for JID",
         {underJid},
         "resolveSingleContact("},
        {"No numbers found for URI: carol@x.example", {single}, "resolveSingleContact("},
        {"OtherPhone: ", {commandLine, single, underJid}, "resolveSingleContact("},
        {"Creating a conference. Participants: ", {commandLine, multi}, "startConferenceOf("},
        {"phone: 12345", {commandLine, multi}, "startConferenceOf("},
    };
    std::map<std::string, std::set<int>> resolverLines; // by function
    for (const auto& r : resolved) {
        SCOPED_TRACE(r.text);
        std::vector<std::string> functions;
        for (const auto& line : log.find(r.text)) {
            functions.push_back(line.function);
            EXPECT_EQ(line.file, "src\\OstwickPlugin");
            if (!fileOf.count(line.function))
                continue;
            resolverLines[line.function].insert(line.line);
            EXPECT_THAT(logtest::statementAt(fileOf.at(line.function), line.line),
                        ::testing::HasSubstr(r.resolver))
                << line.function << " at " << line.line;
        }
        EXPECT_EQ(functions, r.functions);
    }
    // Each path resolves its single contacts at one place and its
    // conferences at another.
    EXPECT_EQ(resolverLines.size(), 4u);
    for (const auto& [function, lines] : resolverLines)
        EXPECT_EQ(lines.size(), function == commandLine ? 2u : 1u) << function;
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
