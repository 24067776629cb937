// The device picker on the stream component with the thin client's ends
// in the test: scripted conversations (list requests, the device messages,
// the eSetDevice answers and the balloons), the key and name rules, the
// last-active file, malformed input, and the picker's threads meeting.
#include "PickerTestSupport.h"

#include "HealthPollCounter.h"

#include <win32_testing.h>

#include <atomic>
#include <random>
#include <thread>

using namespace pickertest;
using namespace std::chrono_literals;

namespace {

// Removes the last-active file before each test, so no earlier choice is restored after a list.
class DevicePickerTest : public ::testing::Test {
protected:
    void SetUp() override { removeLastActiveFile(); }
};

// Devices of the scripts.
const DeviceSpec kSpeakers{"Speakers (Realtek Audio)", "s1", eSpeaker, "hw-s1", true};
// DeviceSpec fields as these tests use them: name, id, type, hwId, selected, and for combined
// audio devices a group.
const DeviceSpec kMicrophone{"Microphone (Realtek Audio)", "m1", eMic, "hw-m1", true};
// Same name, id and hwId as kSpeakers and only the type differs; the ringer test shows the two get
// separate keys.
const DeviceSpec kRinger{"Speakers (Realtek Audio)", "s1", eRinger, "hw-s1", true};
const DeviceSpec kCamera{"HD Camera", "c1", eCamera, "hw-c1", true};
// The handset is selected and the headset is not. The sixth value is the group their balloons and
// lists use.
const DeviceSpec kHandset{"Handset A", "a1", eAudio, "hw-a1", true, eHandSets};
const DeviceSpec kHeadset{"Headset B", "b1", eAudio, "hw-b1", false, eHeadSets};

// Returns a copy with the selected flag set, leaving the constant untouched.
DeviceSpec selected(DeviceSpec spec, bool on = true) {
    spec.selected = on;
    return spec;
}

// One thin-client message of a script, with the balloons and eSetDevice messages it must cause. If
// refreshes is false, session.send does not wait for a refresh, and the script waits for the
// last-camera log line instead.
struct Step {
    DeviceManagerMessage message;
    std::vector<std::string> balloons = {};
    std::vector<std::string> sent = {};
    bool refreshes = true;
};

// A conversation: the list the thin client answers with, the eSetDevice messages that list must
// cause, then the steps in order.
struct Script {
    const char* what;
    std::vector<DeviceSpec> list;
    std::vector<std::string> sentAfterList = {};
    std::vector<Step> steps = {};
};

TEST_F(DevicePickerTest, ScriptedConversationsWithTheThinClient) {
    // Balloons read "title|body", with the body's lines split by "\n". A "Click here" line appears
    // only where another choice is open.
    const Script scripts[] = {
        {.what = "speakers, microphone, ringer and camera: nothing to restore",
         .list = {kSpeakers, kMicrophone, kRinger, kCamera},
         .sentAfterList = {}},
        {.what = "combined audio: the active device is sent again",
         .list = {kHandset, kHeadset, kCamera},
         .sentAfterList = {"eSetDevice Handset A"}},
        {.what = "a device added outside combined audio",
         .list = {kSpeakers, kMicrophone},
         .steps = {{.message = message(eAddDevice, {{"Speakers (USB Headset)", "s2", eSpeaker,
                                                     "hw-s2"}}),
                    .balloons = {"New device found|USB Headset\nClick here to change active "
                                 "device"}},
                   {.message = message(eRemoveDevice, {{"Speakers (USB Headset)", "s2",
                                                        eSpeaker, "hw-s2"}}),
                    .balloons = {"Device disconnected|USB Headset\nClick here to change active "
                                 "device"}}}},
        {.what = "combined audio: an added device's balloon waits for it to become active",
         .list = {kHandset},
         .sentAfterList = {"eSetDevice Handset A"},
         .steps = {{.message = message(eAddDevice, {kHeadset})},
                   {.message = message(eDeviceSelected, {selected(kHeadset)}),
                    .balloons = {"New device found|Headset B is now active\nClick here to change "
                                 "active device"}}}},
        {.what = "combined audio: the only audio device added and selected has no click line",
         .list = {kCamera},
         .steps = {{.message = message(eAddDevice, {kHeadset})},
                   {.message = message(eDeviceSelected, {selected(kHeadset)}),
                    .balloons = {"New device found|Headset B is now active"}}}},
        {.what = "combined audio: the active device removed among several",
         .list = {kHandset, kHeadset, {"Speakerphone Dovrel M41 Mk2", "d1", eAudio, "hw-d1",
                                       false, eHandsFree}},
         .sentAfterList = {"eSetDevice Handset A"},
         .steps = {{.message = message(eRemoveDevice, {kHandset}),
                    .balloons = {"Device disconnected|Click here to change active device"}},
                   {.message = message(eDeviceSelected,
                                       {{"Speakerphone Dovrel M41 Mk2", "d1", eAudio, "hw-d1",
                                         true, eHandsFree}}),
                    .balloons = {"Device disconnected|Speakerphone Dovrel M41 (Connect "
                                 "Microphone) is now active\nClick here to change active "
                                 "device"}}}},
        {.what = "combined audio: an inactive device removed names the active one",
         .list = {kHandset, kHeadset, {"Handset C", "c3", eAudio, "hw-c3", false, eHandSets}},
         .sentAfterList = {"eSetDevice Handset A"},
         .steps = {{.message = message(eRemoveDevice, {kHeadset}),
                    .balloons = {"Device disconnected|Handset A is active\nClick here to change "
                                 "active device"}},
                   {.message = message(eRemoveDevice, {{"Handset C", "c3", eAudio, "hw-c3"}}),
                    .balloons = {"Device disconnected|Click here to change active device"}}}},
        {.what = "combined audio: the last camera removed",
         .list = {kHandset, kCamera},
         .sentAfterList = {"eSetDevice Handset A"},
         .steps = {{.message = message(eRemoveDevice, {kCamera}),
                    .balloons = {"Device disconnected|No camera connected\nClick here for "
                                 "device options"},
                    .refreshes = false}}},
        {.what = "combined audio: the active camera removed while another remains",
         .list = {kHandset, kCamera, {"USB Camera", "c2", eCameraMic, "hw-c2"}},
         .sentAfterList = {"eSetDevice Handset A"},
         .steps = {{.message = message(eRemoveDevice, {kCamera})},
                   {.message = message(eDeviceSelected,
                                       {{"USB Camera", "c2", eCameraMic, "hw-c2", true}}),
                    .balloons = {"Device disconnected|USB Camera is now active"}}}},
        {.what = "peak values change nothing",
         .list = {kHandset},
         .sentAfterList = {"eSetDevice Handset A"},
         .steps = {{.message = message(ePeakValue, {kHeadset}), .refreshes = false}}},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.what);
        removeLastActiveFile();
        PickerSession session;
        // The first script counts two requests; the others answer the first.
        const int requests = &script == &scripts[0] ? 2 : 1;
        session.answerListAfter(requests, message(eList, script.list));
        // sent() returns the eSetDevice messages since its last call, by device name. sent(true)
        // also gives the id, hwId and type.
        EXPECT_EQ(script.sentAfterList, session.sent());
        EXPECT_GE(session.requests, requests);
        for (const Step& step : script.steps) {
            SCOPED_TRACE(describe(step.message));
            // The icon-call count before the step lets balloonsSince() report only this step's
            // balloons.
            const UINT from = CompatWin32_NotifyIconCallCount();
            // A peak value is sent raw on the pull stream. The eRing that follows is waited for as
            // a marker, and the peak value must not even be logged as received.
            if (step.message.type() == ePeakValue) {
                // Nothing to wait for: a message after it shows it was passed.
                ASSERT_EQ(0, session.pull().send(bytes(step.message).data(),
                                                 bytes(step.message).size()));
                ASSERT_TRUE(session.send(message(eRing)));
                EXPECT_EQ(0u, session.logged("Message Received:type: ePeakValue"));
            } else {
                ASSERT_TRUE(session.send(step.message, step.refreshes));
                // Without a refresh to wait for, the step waits for the picker's log line about
                // the last camera.
                if (!step.refreshes) {
                    ASSERT_TRUE(eventually([&] {
                        return session.logged("Notifing Harnet Plugin that last camera") > 0;
                    }));
                }
            }
            EXPECT_EQ(step.balloons, balloonsSince(from));
            EXPECT_EQ(step.sent, session.sent());
        }
        // No step of any script was dropped as malformed.
        EXPECT_EQ(0u, session.logged("Dropped"));
    }
}

// The request thread keeps asking until a list arrives, then ends, logging each end. A list that
// comes while no thread runs only replaces the devices. eStartup empties them and starts a new
// thread.
TEST_F(DevicePickerTest, ListRequestsGoOnUntilAListArrivesWhileTheirThreadRuns) {
    PickerSession session;
    session.answerListAfter(3, message(eList, {kSpeakers}));
    ASSERT_TRUE(eventually([&] {
        return session.logged("Thread for getting the eList, ended.") == 1;
    }));
    EXPECT_TRUE(session.sent().empty());
    const int requests = session.requests;
    // Logged once because the one list arrived while the thread was running.
    EXPECT_EQ(1u, session.logged("Received eList, eList thread is active"));

    // A list while no thread runs only replaces the list; eStartup empties
    // it and starts a thread, which asks until the next list.
    ASSERT_TRUE(session.send(message(eList, {kSpeakers, kMicrophone})));
    // Two devices: the list replaced the earlier one without starting a thread (the active-thread
    // line is still at 1).
    EXPECT_EQ(2u, session.picker().deviceCount());
    EXPECT_EQ(1u, session.logged("Received eList, eList thread is active"));
    // eStartup empties the list before the new thread's requests are answered.
    ASSERT_TRUE(session.send(message(eStartup)));
    EXPECT_EQ(0u, session.picker().deviceCount());
    session.answerListAfter(2, message(eList, {kSpeakers}));
    ASSERT_TRUE(eventually([&] {
        return session.logged("Thread for getting the eList, ended.") == 2;
    }));
    EXPECT_EQ(2u, session.logged("Received eList, eList thread is active"));
    session.sent();
    // The second thread made at least two more requests, matching answerListAfter(2, ...).
    EXPECT_GE(session.requests, requests + 2);
    EXPECT_EQ(1u, session.picker().deviceCount());
}

// A drop of the push stream empties the list and ends the request thread. Reconnecting starts new
// requests, and their answer replaces the list.
TEST_F(DevicePickerTest, AStreamGoingDownEmptiesTheListAndTheNextStartAsksAgain) {
    PickerSession session;
    session.answerListAfter(1, message(eList, {kSpeakers, kMicrophone, kCamera}));
    EXPECT_EQ(3u, session.picker().deviceCount());
    session.push().disconnect();
    ASSERT_TRUE(eventually([&] { return session.picker().deviceCount() == 0; }));
    ASSERT_TRUE(eventually([&] {
        return session.logged("Thread for getting the eList, ended.") == 1;
    }));

    // The next answer holds one device, so the count shows the list was replaced, not merged.
    ASSERT_EQ(vdi::ThinClient::Connect::Connected, session.push().connect(kWait));
    session.answerListAfter(1, message(eList, {kCamera}));
    EXPECT_EQ(1u, session.picker().deviceCount());
}

// The thin client connects each stream as soon as its desktop end appears,
// while the picker is still starting (making its other stream): the first
// stream's calls come on its thread meanwhile and must find the picker's
// streams set, and the list is asked for once both stand.
TEST_F(DevicePickerTest, AThinClientConnectingWhileThePickerStartsGetsAListRequest) {
    // Ten rounds, because the overlap of the thin client's connects with the picker's start varies
    // from run to run.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        vdi::ThinClient pull("DeviceManagerPull"), push("DeviceManagerPush");
        // Connects the pull stream, then the push stream, while the picker is being constructed on
        // this thread.
        std::thread early([&] {
            EXPECT_EQ(vdi::ThinClient::Connect::Connected, pull.connect(kWait));
            EXPECT_EQ(vdi::ThinClient::Connect::Connected, push.connect(kWait));
        });
        DevicePicker picker;
        early.join();
        // The picker's requests arrive on the push stream; the thin client's messages go to the
        // picker on the pull stream.
        auto block = push.receive(kWait);
        ASSERT_TRUE(block) << "no list request";
        DeviceManagerMessage m;
        ASSERT_TRUE(m.ParseFromArray(block->data(), static_cast<int>(block->size())));
        EXPECT_EQ(eRequestList, m.type());
    }
}

// The thin client answers, then drops and reconnects "DeviceManagerPush"
// at once, while the request thread still pauses after its request: the
// list it had is gone with the stream, so the thread asks again.
TEST_F(DevicePickerTest, AReconnectionRightAfterTheListAsksForANewOne) {
    // Drops and reconnects the push stream right after the list. The cleared list makes the
    // still-running request thread ask again; the second answer leaves one device.
    PickerSession session;
    session.answerListAfter(1, message(eList, {kSpeakers, kMicrophone}));
    session.push().disconnect();
    ASSERT_TRUE(eventually([&] { return session.picker().deviceCount() == 0; }));
    ASSERT_EQ(vdi::ThinClient::Connect::Connected, session.push().connect(kWait));
    session.answerListAfter(1, message(eList, {kCamera}));
    EXPECT_EQ(1u, session.picker().deviceCount());
    ASSERT_TRUE(eventually([&] {
        return session.logged("Thread for getting the eList, ended.") >= 1;
    }));
}

TEST_F(DevicePickerTest, ARingerIsKeyedApartFromTheSameDeviceAsSpeaker) {
    PickerSession session;
    const DeviceSpec ringer{"USB Phone", "7", eRinger, "usb1"};
    const DeviceSpec speaker{"USB Phone", "7", eSpeaker, "usb1"};
    // The ringer's key gets "_ringer" after its hwId while the speaker's stays "usb1", so both
    // entries survive the list.
    EXPECT_EQ("usb1_ringer", deviceKeyOf(device(ringer)).hwId);
    EXPECT_EQ("usb1", deviceKeyOf(device(speaker)).hwId);
    session.answerListAfter(1, message(eList, {ringer, speaker}));
    DevicePicker& picker = session.picker();
    EXPECT_EQ(2u, picker.deviceCount());

    // Each listing fills menu slots from the start offset given: speakers from 0 and ringers from
    // 1. Selecting a slot sends eSetDevice for the device in it.
    picker.clearMenuSlots();
    EXPECT_EQ(std::vector<std::wstring>{L"USB Phone"},
              picker.listSpeakers(DevicePicker::Table::MenuSlots, 0));
    EXPECT_EQ(std::vector<std::wstring>{L"USB Phone"},
              picker.listRingers(DevicePicker::Table::MenuSlots, 1));
    picker.selectMenuSlot(1);
    picker.selectMenuSlot(0);
    EXPECT_EQ((std::vector<std::string>{"eSetDevice USB Phone/7/usb1/eRinger",
                                        "eSetDevice USB Phone/7/usb1/eSpeaker"}),
              session.sent(true));

    // A change replaces the entry under its own key only.
    ASSERT_TRUE(session.send(message(eChangeDevice, {{"USB Phone Ringer", "7", eRinger, "usb1"}})));
    // The slots were not listed again, yet slot 1 now sends the ringer's new name. The change
    // replaced only the entry under the ringer's key.
    picker.selectMenuSlot(1);
    picker.selectMenuSlot(0);
    EXPECT_EQ((std::vector<std::string>{"eSetDevice USB Phone Ringer/7/usb1/eRinger",
                                        "eSetDevice USB Phone/7/usb1/eSpeaker"}),
              session.sent(true));

    ASSERT_TRUE(session.send(message(eDeviceSelected, {selected(speaker)})));
    // Only a key that matches an entry in both id and hwId sends. {"7","usb1"} finds the speaker.
    // An empty hwId logs its failure line. {"8","usb1"} matches nothing and sends nothing.
    picker.deviceSelected({"7", "usb1"});
    picker.deviceSelected({"7", ""});
    picker.deviceSelected({"8", "usb1"});
    const auto sent = session.sent();
    EXPECT_EQ((std::vector<std::string>{"eSetDevice USB Phone"}), sent);
    EXPECT_EQ(1u, session.logged("Failed to set device, hwId was empty."));
}

// Device traffic shows the thin client is there: the health watch's count
// of polls without the settings stream starts again.
TEST_F(DevicePickerTest, ReceivedAndAcceptedMessagesRestartTheHealthWatchsCount) {
    PickerSession session;
    session.answerListAfter(1, message(eList, {kSpeakers}));
    std::atomic<long>& polls = dovrelsettings::healthPollCounter();
    // Set to nonzero so a restart of the count shows as 0.
    polls = 7;
    ASSERT_TRUE(session.send(message(eRing)));
    EXPECT_EQ(0, polls.load());
    polls = 7;
    // A choice of the picker's own that the stream accepts also restarts the count.
    session.picker().deviceSelected(deviceKeyOf(device(kSpeakers)));
    EXPECT_EQ(0, polls.load());
    session.sent();
    // Waits for the request thread to end, so none of its requests mixes with the refused send
    // below.
    ASSERT_TRUE(eventually([&] {
        return session.logged("Thread for getting the eList, ended.") == 1;
    }));
    session.push().disconnect();
    ASSERT_TRUE(eventually([&] { return session.picker().deviceCount() == 0; }));
    polls = 7;
    // With the push stream down, the send is refused, the count is left alone, and one "not okay"
    // line is logged.
    session.picker().sendData(message(eRequestList));
    EXPECT_EQ(7, polls.load()) << "a refused send";
    EXPECT_EQ(1u, session.logged("Message Sending not okay: "));
}

// Runs with language 1033 set. A name ending in the M41 model gets the suffix appended directly:
// no space is added and a trailing space is kept. A trailing " Mk2" gives way to the suffix after
// its space. A shorter model number or any other name is left alone, and an empty name stays
// empty.
TEST(DeviceNames, ModelNamesAndTheParenthesisedPart) {
    setLocalizedStringLanguage(1033);
    const std::pair<std::wstring, std::wstring> models[] = {
        {L"Speakerphone Dovrel M41 Mk2", L"Speakerphone Dovrel M41 (Connect Microphone)"},
        {L"Dovrel M41", L"Dovrel M41(Connect Microphone)"},
        {L"Dovrel M41 ", L"Dovrel M41 (Connect Microphone)"},
        {L"Dovrel M4", L"Dovrel M4"},
        {L"USB Headset", L"USB Headset"},
        {L"", L""},
    };
    for (const auto& [name, adjusted] : models) {
        std::wstring text = name;
        DevicePicker::adjustModelName(text);
        EXPECT_EQ(adjusted, text);
    }
    // The part after the first "(" is taken, ending before a ")" that follows it. With no "(" the
    // whole name is kept. With no later ")" the rest is taken: in "Close) before (open)" the first
    // ")" comes before the "(", so "open)" keeps its ")". The byte \xe4 comes out as U+00E4.
    const std::pair<std::string, std::wstring> parts[] = {
        {"Speakers (USB Headset)", L"USB Headset"},
        {"No parentheses", L"No parentheses"},
        {"Open (only", L"only"},
        {"Close) before (open)", L"open)"},
        {"Empty ()", L""},
        {"Lautsprecher (Ger\xe4t)", L"Ger\u00e4t"},
    };
    for (const auto& [name, part] : parts)
        EXPECT_EQ(part, DevicePicker::parenthesisedName(name)) << name;
}

TEST(LocalizedStrings, OnlyTheRememberedLanguageThenTheOrdinaryLookup) {
    // The user's language is set to 0x0409, which is 1033, so the ordinary lookup below answers in
    // US English.
    CompatWin32_SetMachineSetting("user.langid", "0x0409");
    setLocalizedStringLanguage(1033);
    EXPECT_EQ(L"%s is now active", loadLocalizedString(151));
    // When a language has a block for an entry's range, that block alone answers: an entry missing
    // from it comes back empty, as does an id with no block anywhere.
    EXPECT_EQ(L"", loadLocalizedString(149)) << "an entry missing from a block that exists";
    EXPECT_EQ(L"", loadLocalizedString(4000)) << "no block anywhere";
    // German has the block of 150 to 159 with 150 alone: 151 is empty there,
    // not taken from another language.
    setLocalizedStringLanguage(1031);
    // German has the block of 150 to 159, so 150 comes from it and 151 stays empty.
    EXPECT_EQ(L"Neues Ger\u00e4t gefunden", loadLocalizedString(150));
    EXPECT_EQ(L"", loadLocalizedString(151));
    // A language without the block, or without tables: the ordinary lookup
    // (the user's language, here US English).
    EXPECT_EQ(L"Device Selector", loadLocalizedString(110));
    // 1036 has no such block, so 150 comes from the ordinary lookup, in the user's US English.
    setLocalizedStringLanguage(1036);
    EXPECT_EQ(L"New device found", loadLocalizedString(150));
    // Restores 1033 for the tests that follow.
    setLocalizedStringLanguage(1033);
}

// The file the picker reads after each list and what it then selects.
TEST_F(DevicePickerTest, TheLastActiveAudioDeviceIsRestoredAfterAList) {
    // The headset is not selected and the handset is, so a case that sends the headset shows the
    // file won over the active device.
    const DeviceSpec headset{"Headset", "id1", eAudio, "hw1"};
    const DeviceSpec other{"Handset", "id2", eAudio, "hw2", true};
    struct Case {
        const char* what;
        std::optional<std::string> file;
        std::vector<DeviceSpec> list;
        std::vector<std::string> sent;
    };
    // The file holds name, hwId and id, joined by CRLF or bare LF. A fourth line, even an empty
    // one, makes the file unused. An exact key match is chosen before the first device with the
    // remembered name. With no usable match the active audio device is sent, and with none active
    // nothing is.
    const Case cases[] = {
        {"the remembered device, though another is active", "Headset\r\nhw1\r\nid1",
         {headset, other}, {"eSetDevice Headset"}},
        {"a fourth, empty line: not used", "Headset\r\nhw1\r\nid1\r\n", {headset, other},
         {"eSetDevice Handset"}},
        {"no file: the active device", std::nullopt, {headset, other}, {"eSetDevice Handset"}},
        {"no file, none active: nothing", std::nullopt, {headset}, {}},
        {"a remembered device no longer listed", "Gone\r\nhw9\r\nid9", {headset, other},
         {"eSetDevice Handset"}},
        {"the same name under a new hwId, the old key gone", "Headset\r\nhw-old\r\nid1",
         {headset, other}, {"eSetDevice Headset"}},
        {"the same name under a new hwId, the old key listed under that name",
         "Headset\r\nhw1\r\nid1",
         {{"Headset", "id0", eAudio, "hw0"}, headset, other},
         {"eSetDevice Headset/id1/hw1/eAudio"}},
        {"lines without carriage returns", "Headset\nhw1\nid1", {headset, other},
         {"eSetDevice Headset"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        removeLastActiveFile();
        if (c.file)
            settingstest::writeFile(lastActiveFile(), *c.file);
        PickerSession session;
        session.answerListAfter(1, message(eList, c.list));
        // Asks for ids only when the expected text contains '/', so each case compares at the
        // detail it names.
        const bool ids = !c.sent.empty() && c.sent[0].find('/') != std::string::npos;
        EXPECT_EQ(c.sent, session.sent(ids));
    }
}

TEST_F(DevicePickerTest, TheActiveAudioDeviceIsWrittenAsThreeTextLines) {
    PickerSession session;
    DevicePicker& picker = session.picker();
    session.answerListAfter(1, message(eList, {{"Headset", "id1", eAudio, "hw1"}}));
    ASSERT_TRUE(session.send(message(eDeviceSelected, {{"Headset", "id1", eAudio, "hw1", true}})));
    // Three lines, joined by CRLF with none after the last.
    EXPECT_EQ("Headset\r\nhw1\r\nid1", settingstest::readFile(lastActiveFile()));
    EXPECT_EQ((std::vector<std::string>{"Headset", "hw1", "id1"}), picker.readLastActiveAudioPath());

    // Another kind of device is not remembered.
    ASSERT_TRUE(session.send(message(eDeviceSelected, {selected(kCamera)})));
    // Selecting a camera does not rewrite the file.
    EXPECT_EQ("Headset\r\nhw1\r\nid1", settingstest::readFile(lastActiveFile()));

    // A name with a line feed makes four lines, which are not used.
    ASSERT_TRUE(session.send(message(eDeviceSelected, {{"Head\nset", "id1", eAudio, "hw1", true}})));
    // The line feed inside the name is written as CRLF too, giving four lines;
    // readLastActiveAudioPath returns all four.
    EXPECT_EQ("Head\r\nset\r\nhw1\r\nid1", settingstest::readFile(lastActiveFile()));
    EXPECT_EQ(4u, picker.readLastActiveAudioPath().size());
    session.sent();
    // With a four-line file, restoring falls back to the active device, the one just selected,
    // under its name with the line feed.
    picker.setLastActiveAudioPath();
    EXPECT_EQ((std::vector<std::string>{"eSetDevice Head\nset"}), session.sent())
        << "the active device instead";

    // With the file gone, the read returns nothing and logs the open failure with its error
    // number.
    removeLastActiveFile();
    session.log().clear();
    EXPECT_TRUE(picker.readLastActiveAudioPath().empty());
    EXPECT_EQ(1u, session.logged("Could not open the file for reading user's last active audio "
                                 "path. Error #2"));
}

// Each malformed block is dropped with one "Dropped" line, and random bytes leave no state that
// outlasts a list. Each menu listing stops at slot 29, and the cameras table holds 30 entries.
TEST_F(DevicePickerTest, MalformedInputIsDroppedWithOneLineAndTablesStopAtThirty) {
    PickerSession session;
    DevicePicker& picker = session.picker();
    session.answerListAfter(1, message(eList, {kSpeakers, kCamera}));
    session.log().clear();

    // A message without its type (devices only), device messages without a
    // device, and random bytes.
    DeviceManagerMessage untyped = message(eList, {kMicrophone});
    // Clearing the type leaves a message that carries only devices.
    untyped.clear_type();
    picker.onReceiverStreamMessageReceived(bytes(untyped).data(),
                                           static_cast<unsigned>(bytes(untyped).size()));
    // Four device messages with no device, which with the untyped message and the null block below
    // make six drops.
    for (DeviceMessageType type : {eAddDevice, eChangeDevice, eRemoveDevice, eDeviceSelected}) {
        const std::string block = bytes(message(type));
        picker.onReceiverStreamMessageReceived(block.data(), static_cast<unsigned>(block.size()));
    }
    picker.onReceiverStreamMessageReceived(nullptr, 0);
    EXPECT_EQ(6u, session.logged("Dropped"));
    // Seed 57 makes the noise the same on every run; lengths run from 0 to 63 bytes.
    std::mt19937 random(57);
    for (int i = 0; i < 2000; ++i) {
        std::string noise(random() % 64, '\0');
        for (char& byte : noise)
            byte = static_cast<char>(random());
        picker.onReceiverStreamMessageReceived(noise.data(), static_cast<unsigned>(noise.size()));
    }
    // Whatever the noise did, the next list is the whole state.
    std::vector<DeviceSpec> many;
    // 40 speakers and 40 cameras; only camera 35 ("Camera 135") is selected.
    for (int i = 0; i < 40; ++i) {
        const std::string n = std::to_string(100 + i);
        many.push_back({"Speaker " + n, n, eSpeaker, "hw" + n});
        many.push_back({"Camera " + n, n, eCamera, "cam" + n, i == 35});
    }
    ASSERT_TRUE(session.send(message(eList, many)));
    EXPECT_EQ(80u, picker.deviceCount());
    EXPECT_EQ(40, picker.countCameras());

    picker.clearMenuSlots();
    // Speakers listed from slot 0 stop at 30.
    EXPECT_EQ(30u, picker.listSpeakers(DevicePicker::Table::MenuSlots, 0).size());
    // Cameras listed from slot 25 get slots 25 to 29 only, so five: Camera 100 to Camera 104.
    EXPECT_EQ(5u, picker.listCameras(DevicePicker::Table::MenuSlots, 25).size());
    // Camera 135 sits at index 35, past every slot, so the camera section has no position.
    EXPECT_EQ(DevicePicker::kNoPosition, picker.checkPosition(DevicePicker::CameraSection))
        << "the selected camera is beyond the menu";
    // Slot 30 is past the menu, so the ringer listing is empty.
    EXPECT_TRUE(picker.listRingers(DevicePicker::Table::MenuSlots, 30).empty());
    // The cameras table also stops at 30 entries, Camera 100 to Camera 129.
    EXPECT_EQ(30u, picker.listCameras(DevicePicker::Table::Cameras, 0).size());
    // Reports 0 here, though the selected camera lies beyond the 30 listed.
    EXPECT_EQ(0, picker.selectedCameraPosition());
    session.sent();
    // Slots and camera positions 30 and -1 are out of range and send nothing. Slot 29 is the fifth
    // camera listed from slot 25, "Camera 104"; camera position 29 is "Camera 129".
    picker.selectMenuSlot(30);
    picker.selectMenuSlot(-1);
    picker.selectCamera(30);
    picker.selectCamera(-1);
    picker.selectMenuSlot(29);
    picker.selectCamera(29);
    EXPECT_EQ((std::vector<std::string>{"eSetDevice Camera 104", "eSetDevice Camera 129"}),
              session.sent());
}

// The stream threads, the list thread and the user-interface thread's
// listings and choices meet on the picker's state.
TEST_F(DevicePickerTest, StreamMessagesMenuListingsAndChoicesAtOnce) {
    // Thin-client messages on the pull stream, the request thread, and this thread's listings and
    // choices all run at once. Every block must be handled without a drop.
    PickerSession session;
    DevicePicker& picker = session.picker();
    session.answerListAfter(1, message(eList, {kSpeakers, kCamera, kHandset}));
    std::atomic<bool> done{false};
    std::thread thinClient([&] {
        for (int i = 0; i < 300; ++i) {
            // Seven recycled names, so adds, removes, selections and changes keep hitting existing
            // entries.
            const std::string n = std::to_string(i % 7);
            const DeviceSpec camera{"Cam " + n, n, eCamera, "cam" + n, i % 3 == 0};
            const DeviceSpec audio{"Audio " + n, n, eAudio, "aud" + n, i % 2 == 0};
            // i % 50 == 0 also satisfies i % 5 == 0, and the eStartup test comes first, so every
            // fiftieth message is eStartup and not a list.
            const DeviceManagerMessage m =
                i % 50 == 0  ? message(eStartup)
                : i % 5 == 0 ? message(eList, {kSpeakers, camera, audio})
                : i % 5 == 1 ? message(eAddDevice, {camera})
                : i % 5 == 2 ? message(eRemoveDevice, {camera})
                : i % 5 == 3 ? message(eDeviceSelected, {audio})
                             : message(eChangeDevice, {audio});
            const std::string block = bytes(m);
            // The send result is ignored; only the picker's handling is under test.
            session.pull().send(block.data(), block.size());
        }
        done = true;
    });
    int rounds = 0;
    // Runs at least 50 rounds, even if the thin-client thread finishes first.
    while (!done.load() || rounds < 50) {
        {
            // The clear and the three listings share one StateGuard scope, each listing starting
            // where the last one's size left off.
            DevicePicker::StateGuard menu(picker);
            picker.clearMenuSlots();
            int start = 0;
            start += static_cast<int>(picker.listSpeakers(DevicePicker::Table::MenuSlots, start).size());
            start += static_cast<int>(picker.listHandsets(DevicePicker::Table::MenuSlots, start).size());
            picker.listCameras(DevicePicker::Table::MenuSlots, start);
        }
        // Choices are made outside the guard, as a user's clicks would be.
        picker.selectMenuSlot(rounds % 4);
        picker.selectCamera(rounds % 3);
        picker.countAudioDevices();
        ++rounds;
    }
    thinClient.join();
    session.sent();
    // All 300 blocks were well formed, so none may have been dropped.
    EXPECT_EQ(0u, session.logged("Dropped"));
}

} // namespace
