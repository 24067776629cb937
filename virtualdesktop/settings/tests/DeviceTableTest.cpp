// The device picker's decisions without streams, threads or windows: what
// a block is, what a message does to the list and which actions follow,
// the rounds of list requests, what a menu item, camera position or plug-in
// record selects, and how the menu's thirty items are shared.
#include "DeviceTable.h"

#include "PickerTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace pickertest;

// Devices of the cases.
const DeviceSpec kSpeaker{"Speakers (USB Headset)", "s1", eSpeaker, "hw-s1", true};
const DeviceSpec kMicrophone{"Microphone", "m1", eMic, "hw-m1", true};
const DeviceSpec kCamera{"HD Camera", "c1", eCamera, "hw-c1", true};
const DeviceSpec kOtherCamera{"USB Camera", "c2", eCameraMic, "hw-c2"};
const DeviceSpec kHandset{"Handset A", "a1", eAudio, "hw-a1", true, eHandSets};
const DeviceSpec kHeadset{"Headset B", "b1", eAudio, "hw-b1", false, eHeadSets};
const DeviceSpec kHandsFree{"Speakerphone Dovrel M41 Mk2", "d1", eAudio, "hw-d1", false,
                            eHandsFree};

// Takes the spec by value and sets only its selected flag, so the shared constants above stay as
// they are; the cases use it to build an eDeviceSelected message that names a device as now
// active.
DeviceSpec selected(DeviceSpec spec, bool on = true) {
    spec.selected = on;
    return spec;
}

// Turns one action into a short string so a case can compare a whole sequence of actions with one
// EXPECT_EQ and show the difference readably; trace and debug keep their note text, and
// RememberAudio prints name/hwid/id, an order unlike the name/id/hwId of listed().
std::string describe(const DeviceAction& action) {
    using Kind = DeviceAction::Kind;
    switch (action.kind) {
    case Kind::Trace:
        return std::string("trace ") + action.note;
    case Kind::Debug:
        return std::string("debug ") + action.note;
    case Kind::StartListRequests:
        return "start list requests";
    case Kind::RestoreLastActive:
        return "restore last active";
    case Kind::RememberAudio:
        return "remember " + action.device.name() + "/" + action.device.hwid() + "/" +
               action.device.id();
    case Kind::Balloon: {
        const DeviceBalloon& b = action.balloon;
        // Indexed by int(b.form), so the entries must follow the form enum's order, one entry per
        // value.
        static const char* const forms[] = {"none", "as sent", "parenthesised", "adjusted"};
        // Empty parts are left out: a removal balloon with no name and the click flag reads
        // "balloon 153 none click", while an added speaker reads "balloon 150 parenthesised
        // 'Speakers (USB Headset)'".
        return "balloon " + std::to_string(b.titleId) + " " + forms[int(b.form)] +
               (b.name.empty() ? "" : " '" + b.name + "'") + (b.selectedChanged ? " changed" : "") +
               (b.clickToChange ? " click" : "");
    }
    case Kind::LastCameraBalloon:
        return "no camera balloon";
    case Kind::SendCameraList:
        return "camera list";
    case Kind::SendLastCameraRemoved:
        return "last camera removed";
    case Kind::SendSelectedCamera:
        return "selected camera";
    }
    // Reached only for a kind the switch does not name; "?" then matches no expected string, so
    // the case fails instead of passing silently.
    return "?";
}

// Keeps the table's order of actions, which the cases check as well as the content.
std::vector<std::string> describe(const std::vector<DeviceAction>& actions) {
    std::vector<std::string> out;
    for (const DeviceAction& action : actions)
        out.push_back(describe(action));
    return out;
}

// The list as "name/id/hwId-key" entries in key order.
std::vector<std::string> listed(const DeviceTable& table) {
    std::vector<std::string> out;
    // The map's iteration gives key order, and the key's hwId is printed rather than the device's
    // own, which shows keys that differ from the device, as the ringer's "usb1_ringer".
    for (const auto& [key, d] : table.devices())
        out.push_back(d.name() + "/" + key.id + "/" + key.hwId + (d.deviceselected() ? "*" : ""));
    return out;
}

std::string describe(const DeviceChoice& choice) {
    switch (choice.kind) {
    case DeviceChoice::Kind::Nothing:
        return "nothing";
    case DeviceChoice::Kind::EmptyKey:
        return "empty key";
    case DeviceChoice::Kind::SetDevice:
        // SetDevice choices print through the support helper, giving strings such as "eSetDevice
        // Microphone/m1/hw-m1/eMic" with the device's type last.
        return pickertest::describe(choice.message, true);
    }
    return "?";
}

// readDeviceBlock sorts raw bytes into four kinds: any parsed typed message is a Message, even an
// empty list or a type the picker ignores; peak values have their own kind; missing type, no
// bytes, cut or foreign bytes are Unreadable; the four device types that arrive without their
// device are NoDevice.
TEST(DeviceTable, BlocksAreSortedOutByTheirBytes) {
    DeviceManagerMessage untyped = message(eList, {kSpeaker});
    untyped.clear_type();
    // A well-formed peak-value message; it is kept apart from Message so it can be told from the
    // list traffic.
    const std::string peak = bytes(message(ePeakValue, {kSpeaker}));
    // A two-device list whose last three bytes are dropped, so parsing stops inside the second
    // device.
    const std::string cut = bytes(message(eList, {kSpeaker, kCamera}));
    const struct {
        const char* what;
        std::string block;
        DeviceBlock::Kind kind;
    } cases[] = {
        {"a list", bytes(message(eList, {kSpeaker})), DeviceBlock::Kind::Message},
        {"an empty list", bytes(message(eList)), DeviceBlock::Kind::Message},
        {"a type the picker does nothing with", bytes(message(eRing)), DeviceBlock::Kind::Message},
        {"peak values", peak, DeviceBlock::Kind::PeakValue},
        {"no type", untyped.SerializePartialAsString(), DeviceBlock::Kind::Unreadable},
        {"no bytes", "", DeviceBlock::Kind::Unreadable},
        {"cut inside a device", cut.substr(0, cut.size() - 3), DeviceBlock::Kind::Unreadable},
        {"not protobuf", "\xff\xff\xff\xff", DeviceBlock::Kind::Unreadable},
        {"an added device without its device", bytes(message(eAddDevice)),
         DeviceBlock::Kind::NoDevice},
        {"a changed device without its device", bytes(message(eChangeDevice)),
         DeviceBlock::Kind::NoDevice},
        {"a removed device without its device", bytes(message(eRemoveDevice)),
         DeviceBlock::Kind::NoDevice},
        {"a selection without its device", bytes(message(eDeviceSelected)),
         DeviceBlock::Kind::NoDevice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const DeviceBlock block =
            readDeviceBlock(c.block.data(), static_cast<unsigned>(c.block.size()));
        EXPECT_EQ(int(block.kind), int(c.kind));
    }
    // A null pointer with a nonzero length must also come back Unreadable.
    EXPECT_EQ(int(readDeviceBlock(nullptr, 4).kind), int(DeviceBlock::Kind::Unreadable));
}

// Each case starts from a fresh table, applies its before messages without checking their actions,
// then compares the actions of one message and the list that results.
TEST(DeviceTable, ReceivedMessagesChangeTheListAndSayWhatFollows) {
    struct Case {
        const char* what = "";
        std::vector<DeviceManagerMessage> before = {}; // applied first, their actions not checked
        DeviceManagerMessage message = {};
        std::vector<std::string> actions = {};
        std::vector<std::string> list = {};
    };
    // Nearly every expected sequence ends with "selected camera"; only the removal of the last
    // camera ends with "last camera removed" instead, with "no camera balloon" before it.
    // Added-device balloons carry title 150 and removal balloons 153, with or without a name and
    // the click line depending on what remains.
    const Case cases[] = {
        {.what = "startup empties the list and asks for a new one",
         .before = {message(eList, {kSpeaker})},
         .message = message(eStartup),
         .actions = {"trace Startup Message Received:", "start list requests", "selected camera"},
         .list = {}},
        {.what = "a list replaces the list; the first device of a key stays",
         .before = {message(eList, {kMicrophone})},
         .message = message(eList, {kSpeaker, {"Other name", "s1", eSpeaker, "hw-s1"}, kCamera}),
         .actions = {"restore last active", "selected camera"},
         .list = {"HD Camera/c1/hw-c1*", "Speakers (USB Headset)/s1/hw-s1*"}},
        {.what = "a ringer is keyed apart from the same device as speaker",
         .message = message(eList, {{"Phone", "7", eRinger, "usb1"}, {"Phone", "7", eSpeaker, "usb1"}}),
         .actions = {"restore last active", "selected camera"},
         .list = {"Phone/7/usb1", "Phone/7/usb1_ringer"}},
        {.what = "an added device outside combined audio: its balloon at once",
         .before = {message(eList, {kMicrophone})},
         .message = message(eAddDevice, {kSpeaker}),
         .actions = {"debug Displaying balloon for a newly added item becoming selected",
                     "balloon 150 parenthesised 'Speakers (USB Headset)'", "camera list",
                     "selected camera"},
         .list = {"Microphone/m1/hw-m1*", "Speakers (USB Headset)/s1/hw-s1*"}},
        {.what = "an added device in combined audio: the balloon waits",
         .before = {message(eList, {kHandset})},
         .message = message(eAddDevice, {kHeadset}),
         .actions = {"camera list", "selected camera"},
         .list = {"Handset A/a1/hw-a1*", "Headset B/b1/hw-b1"}},
        {.what = "the added device becomes active: now its balloon, with the click line",
         .before = {message(eList, {kHandset}), message(eAddDevice, {kHeadset})},
         .message = message(eDeviceSelected, {selected(kHeadset)}),
         .actions = {"remember Headset B/hw-b1/b1",
                     "debug Displaying balloon for a newly added item becoming selected",
                     "balloon 150 adjusted 'Headset B' changed click", "selected camera"},
         .list = {"Handset A/a1/hw-a1*", "Headset B/b1/hw-b1*"}},
        {.what = "a change replaces the entry under its key",
         .before = {message(eList, {kSpeaker})},
         .message = message(eChangeDevice, {{"Renamed", "s1", eSpeaker, "hw-s1"}}),
         .actions = {"selected camera"},
         .list = {"Renamed/s1/hw-s1"}},
        {.what = "a removal outside combined audio",
         .before = {message(eList, {kSpeaker, kMicrophone})},
         .message = message(eRemoveDevice, {kSpeaker}),
         .actions = {"camera list", "balloon 153 parenthesised 'Speakers (USB Headset)'",
                     "selected camera"},
         .list = {"Microphone/m1/hw-m1*"}},
        {.what = "the active audio device removed among several",
         .before = {message(eList, {kHandset, kHeadset, kHandsFree})},
         .message = message(eRemoveDevice, {kHandset}),
         .actions = {"camera list", "debug The active audio device was removed",
                     "balloon 153 none click", "selected camera"},
         .list = {"Headset B/b1/hw-b1", "Speakerphone Dovrel M41 Mk2/d1/hw-d1"}},
        {.what = "after it, the fallback's selection says so",
         .before = {message(eList, {kHandset, kHeadset, kHandsFree}),
                    message(eRemoveDevice, {kHandset})},
         .message = message(eDeviceSelected, {selected(kHandsFree)}),
         .actions = {"remember Speakerphone Dovrel M41 Mk2/hw-d1/d1",
                     "debug Displaying balloon for audio selected after fallback from active one "
                     "removed",
                     "balloon 153 adjusted 'Speakerphone Dovrel M41 Mk2' changed click",
                     "selected camera"},
         .list = {"Headset B/b1/hw-b1", "Speakerphone Dovrel M41 Mk2/d1/hw-d1*"}},
        {.what = "an inactive audio device removed names the active one",
         .before = {message(eList, {kHandset, kHeadset, kHandsFree})},
         .message = message(eRemoveDevice, {kHeadset}),
         .actions = {"camera list", "balloon 153 adjusted 'Handset A' click", "selected camera"},
         .list = {"Handset A/a1/hw-a1*", "Speakerphone Dovrel M41 Mk2/d1/hw-d1"}},
        {.what = "the last audio device but one removed: no name, no click line",
         .before = {message(eList, {kHandset, kHeadset})},
         .message = message(eRemoveDevice, {kHeadset}),
         .actions = {"camera list", "debug The last audio device was removed", "balloon 153 none",
                     "selected camera"},
         .list = {"Handset A/a1/hw-a1*"}},
        {.what = "the last camera, the active one, removed: no refresh follows",
         .before = {message(eList, {kHandset, kCamera})},
         .message = message(eRemoveDevice, {kCamera}),
         .actions = {"camera list", "no camera balloon", "last camera removed"},
         .list = {"Handset A/a1/hw-a1*"}},
        {.what = "the active camera removed while another remains: the balloon waits",
         .before = {message(eList, {kHandset, kCamera, kOtherCamera})},
         .message = message(eRemoveDevice, {kCamera}),
         .actions = {"camera list", "selected camera"},
         .list = {"Handset A/a1/hw-a1*", "USB Camera/c2/hw-c2"}},
        {.what = "an inactive camera removed names the active one",
         .before = {message(eList, {kHandset, kCamera, kOtherCamera})},
         .message = message(eRemoveDevice, {kOtherCamera}),
         .actions = {"camera list", "balloon 153 as sent 'HD Camera'", "selected camera"},
         .list = {"Handset A/a1/hw-a1*", "HD Camera/c1/hw-c1*"}},
        {.what = "a removed device that was never listed changes nothing but says so",
         .before = {message(eList, {kSpeaker})},
         .message = message(eRemoveDevice, {kMicrophone}),
         .actions = {"camera list", "balloon 153 parenthesised 'Microphone'", "selected camera"},
         .list = {"Speakers (USB Headset)/s1/hw-s1*"}},
        {.what = "a type without handling only refreshes the cameras",
         .before = {message(eList, {kSpeaker})},
         .message = message(eRing),
         .actions = {"selected camera"},
         .list = {"Speakers (USB Headset)/s1/hw-s1*"}},
    };
    // The table is built inside the loop, so no state leaks from one case into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceTable table;
        for (const DeviceManagerMessage& m : c.before)
            table.receive(m);
        EXPECT_EQ(describe(table.receive(c.message)), c.actions);
        EXPECT_EQ(listed(table), c.list);
    }
}

// One step of the list-request thread's life and what the table answers.
TEST(DeviceTable, ListRequestsRunInRoundsThatAReconnectionOpensAgain) {
    struct Case {
        const char* what;
        // "up" both streams up (answers "start" or "running"), "down" a
        // stream down, "ask" the thread before a request (answers "request"
        // or "end"), "stop" the same while the picker goes, "list" an eList,
        // "startup" an eStartup, "failed" the thread could not start.
        std::vector<std::string> steps;
        std::vector<std::string> answers;
    };
    // Traced: in "a reconnection while the thread pauses after the list", the list would end the
    // thread at its next ask, but the down and up in between answer "running" (the thread still
    // exists) and reopen the round, so the next two asks get "request" until a second list makes
    // the last ask "end".
    const Case cases[] = {
        {"a list while the thread runs ends it",
         {"up", "ask", "list", "ask"},
         {"start", "request", "", "end"}},
        {"no list: the thread asks again and again",
         {"up", "ask", "ask", "ask"},
         {"start", "request", "request", "request"}},
        {"a list while no thread runs: the next thread still asks",
         {"list", "up", "ask", "list", "ask"},
         {"", "start", "request", "", "end"}},
        {"a reconnection while the thread pauses after the list: it asks again",
         {"up", "ask", "list", "down", "up", "ask", "ask", "list", "ask"},
         {"start", "request", "", "", "running", "request", "request", "", "end"}},
        {"a reconnection after the thread ended starts a new one",
         {"up", "ask", "list", "ask", "down", "up", "ask"},
         {"start", "request", "", "end", "", "start", "request"}},
        {"startup after the list while the thread pauses: it asks again",
         {"up", "ask", "list", "startup", "ask"},
         {"start", "request", "", "", "request"}},
        {"the picker going ends the thread",
         {"up", "ask", "stop", "up"},
         {"start", "request", "end", "start"}},
        {"a thread that could not start leaves the next start free",
         {"up", "failed", "up"},
         {"start", "", "start"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceTable table;
        std::vector<std::string> answers;
        for (const std::string& step : c.steps) {
            std::string answer;
            // listRequestsWanted() true means a new thread should be started; false means one is
            // still running, so none is added.
            if (step == "up")
                answer = table.listRequestsWanted() ? "start" : "running";
            else if (step == "down")
                table.streamDown();
            else if (step == "ask" || step == "stop")
                answer = table.keepRequesting(step == "stop") ? "request" : "end";
            else if (step == "list")
                table.receive(message(eList, {kSpeaker}));
            else if (step == "startup")
                table.receive(message(eStartup));
            else if (step == "failed")
                table.listThreadFailed();
            // Every step pushes an answer, empty for steps that return nothing, so answers line up
            // one to one with steps.
            answers.push_back(answer);
        }
        EXPECT_EQ(answers, c.answers);
    }
}

// All choices come from one table listing two audio devices and two cameras; a choice becomes a
// SetDevice message only while its device is still listed.
TEST(DeviceTable, ChoicesSelectOnlyDevicesStillListed) {
    DeviceTable table;
    table.receive(message(eList, {kSpeaker, kMicrophone, kCamera, kOtherCamera}));
    table.menu(); // slots: speaker 0, microphone 1, cameras 2 and 3
    // The plug-in record is read as a four-byte camera position: {1, 0, 0, 0} gives camera 1, so
    // the low byte comes first; bytes beyond four are ignored, fewer than four choose nothing,
    // four 0xff bytes read as a negative position and choose nothing, and only identifier 1 is
    // taken as a camera choice.
    const auto record = [&](uint64_t identifier, std::vector<uint8_t> data) {
        return describe(table.chooseFromPluginRecord(identifier, data.data(), data.size()));
    };
    const struct {
        const char* what;
        std::string chosen;
        std::string expected;
    } cases[] = {
        {"menu slot 0", describe(table.chooseMenuSlot(0)),
         "eSetDevice Speakers (USB Headset)/s1/hw-s1/eSpeaker"},
        {"menu slot 3", describe(table.chooseMenuSlot(3)), "eSetDevice USB Camera/c2/hw-c2/eCameraMic"},
        {"an empty menu slot", describe(table.chooseMenuSlot(4)), "nothing"},
        {"menu slot 30", describe(table.chooseMenuSlot(30)), "nothing"},
        {"menu slot -1", describe(table.chooseMenuSlot(-1)), "nothing"},
        {"camera 1", describe(table.chooseCamera(1)), "eSetDevice USB Camera/c2/hw-c2/eCameraMic"},
        {"camera 2", describe(table.chooseCamera(2)), "nothing"},
        {"a listed key", describe(table.choose({"m1", "hw-m1"})),
         "eSetDevice Microphone/m1/hw-m1/eMic"},
        {"a key not listed", describe(table.choose({"m2", "hw-m1"})), "nothing"},
        {"a key without its hwId", describe(table.choose({"m1", ""})), "empty key"},
        {"a key without its id", describe(table.choose({"", "hw-m1"})), "empty key"},
        {"the plug-in chooses camera 0", record(1, {0, 0, 0, 0}),
         "eSetDevice HD Camera/c1/hw-c1/eCamera"},
        {"the plug-in's record with more bytes", record(1, {1, 0, 0, 0, 9}),
         "eSetDevice USB Camera/c2/hw-c2/eCameraMic"},
        {"a short record", record(1, {1, 0, 0}), "nothing"},
        {"a negative position", record(1, {0xff, 0xff, 0xff, 0xff}), "nothing"},
        {"another record", record(2, {0, 0, 0, 0}), "nothing"},
    };
    // The chosen strings were computed when the array was built, before the removal and new list
    // below change the table.
    for (const auto& c : cases)
        EXPECT_EQ(c.chosen, c.expected) << c.what;

    // A device gone since the menu was made selects nothing.
    table.receive(message(eRemoveDevice, {kMicrophone}));
    EXPECT_EQ(describe(table.chooseMenuSlot(1)), "nothing");
    // Without cameras the plug-in's record chooses nothing.
    table.receive(message(eList, {kSpeaker}));
    EXPECT_EQ(record(1, {0, 0, 0, 0}), "nothing");
}

// A menu's sections as "<header id>: <n> items" (the combined-audio
// section as "audio", the cameras as "126" in either mode), a section
// without devices as "<header id>: <none line id>".
std::vector<std::string> sections(const std::vector<DeviceTable::MenuItem>& items,
                                  int* lastSlot = nullptr) {
    // Walks the items once, counting device items per section; it starts in "audio" because in
    // combined audio the devices come first with no header.
    std::vector<std::string> out;
    std::string section = "audio";
    int count = 0;
    std::string none;
    // Records a section only if it had devices or a none line, so an empty heading adds no entry,
    // then resets the count and none line for the next section.
    auto close = [&] {
        if (count > 0 || !none.empty())
            out.push_back(section + ": " + (none.empty() ? std::to_string(count) + " items" : none));
        count = 0;
        none.clear();
    };
    for (const DeviceTable::MenuItem& item : items) {
        // Only the first separator, while still in "audio", switches to the camera section; later
        // separators are ignored.
        if (item.kind == DeviceTable::MenuItem::Kind::Separator && section == "audio") {
            // In combined audio the cameras follow one separator, without a header.
            close();
            section = "126";
        } else if (item.kind == DeviceTable::MenuItem::Kind::Device) {
            ++count;
            // The last device item's slot is kept so the test can check the highest slot the menu
            // uses.
            if (lastSlot)
                *lastSlot = item.slot;
        } else if (item.kind == DeviceTable::MenuItem::Kind::Header) {
            // A heading opens a new section; IDS_NO_CAMERA opens the camera section and is its
            // none line at once; any other header text is the none line of the current section, as
            // in "125: 122".
            const bool heading = item.text == IDS_SPEAKER_HEADER ||
                                 item.text == IDS_MICROPHONE_HEADER ||
                                 item.text == IDS_RINGER_HEADER || item.text == IDS_CAMERA_HEADER;
            if (heading) {
                close();
                section = std::to_string(item.text);
            } else if (item.text == IDS_NO_CAMERA) {
                close();
                section = "126";
                none = std::to_string(item.text);
            } else {
                none = std::to_string(item.text);
            }
        }
    }
    close();
    return out;
}

// Builds count unselected devices of one type and bucket, with ids such as "s000", "s001"; the
// three zero-padded digits make keys sort in the order they were made.
std::vector<DeviceSpec> many(int count, const std::string& what, DeviceType type,
                             BucketType bucket = eNoBucket) {
    std::vector<DeviceSpec> out;
    for (int k = 0; k < count; ++k) {
        char id[32];
        std::snprintf(id, sizeof id, "%s%03d", what.c_str(), k);
        out.push_back({std::string("Device ") + id, id, type, std::string("hw-") + id, false, bucket});
    }
    return out;
}

// Concatenates two device lists; taking the left one by value lets calls chain, as many(...) +
// many(...) + many(...).
std::vector<DeviceSpec> operator+(std::vector<DeviceSpec> a, const std::vector<DeviceSpec>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The menu holds at most thirty device items; when devices outnumber them, every section with
// devices keeps at least one. Worked: forty speakers and sixty-six cameras give 29 + 1 = 30;
// adding microphones and a ringer gives 27 + 1 + 1 + 1 = 30; combined audio with thirty-five
// headsets gives 29 + 1. None lines are not counted among the thirty.
TEST(DeviceTable, TheMenusThirtyItemsLeaveRoomForEverySectionWithDevices) {
    const struct {
        const char* what;
        std::vector<DeviceSpec> devices;
        std::vector<std::string> sections;
    } cases[] = {
        {"a few of each fit", many(2, "s", eSpeaker) + many(1, "m", eMic) + many(1, "c", eCamera),
         {"123: 2 items", "124: 1 items", "125: 122", "126: 1 items"}},
        {"forty speakers: thirty items", many(40, "s", eSpeaker),
         {"123: 30 items", "124: 120", "125: 122", "126: 111"}},
        {"sixty-six cameras: thirty items", many(66, "c", eCamera),
         {"123: 121", "124: 120", "125: 122", "126: 30 items"}},
        {"forty speakers and sixty-six cameras: the camera section keeps an item",
         many(40, "s", eSpeaker) + many(66, "c", eCamera),
         {"123: 29 items", "124: 120", "125: 122", "126: 1 items"}},
        {"forty speakers, two microphones, a ringer and cameras: one each after the speakers",
         many(40, "s", eSpeaker) + many(2, "m", eMic) + many(1, "r", eRinger) +
             many(66, "c", eCamera),
         {"123: 27 items", "124: 1 items", "125: 1 items", "126: 1 items"}},
        {"combined audio: thirty-five headsets and five cameras",
         many(35, "h", eAudio, eHeadSets) + many(5, "c", eCameraMic),
         {"audio: 29 items", "126: 1 items"}},
        {"combined audio without listed audio devices", many(40, "c", eCamera) + many(1, "a", eAudio, eNoBucket),
         {"audio: 112", "126: 30 items"}},
    };
    // Each case lists its devices in one eList message on a fresh table, then builds the menu
    // once.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceTable table;
        table.receive(message(eList, c.devices));
        // Starts at -1 so a menu without device items would leave it there, and choosing slot -1
        // selects nothing, failing the last check.
        int lastSlot = -1;
        EXPECT_EQ(sections(table.menu(), &lastSlot), c.sections);
        // The highest slot must stay below kSlots, and choosing it must give a SetDevice choice,
        // so the last item shown still maps to a listed device.
        EXPECT_LT(lastSlot, DeviceTable::kSlots);
        // The last item selects the device it names.
        EXPECT_EQ(int(table.chooseMenuSlot(lastSlot).kind), int(DeviceChoice::Kind::SetDevice));
    }
}

} // namespace
