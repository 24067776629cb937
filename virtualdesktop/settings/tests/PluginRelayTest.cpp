// The camera relay between the picker's message window and a stand-in for
// the desktop plug-in's window in another process: the camera list, the
// active camera's position, the plug-in's choice, the media-engine answer,
// the last camera going, and a plug-in that stops answering.
#include "PickerTestSupport.h"

#include <win32_testing.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

using namespace pickertest;
using namespace std::chrono_literals;

namespace {

const wchar_t kPluginClass[] = L"Harnet IPC Window";

// What the test asks the stand-in to do, posted to its window.
constexpr UINT kAskCameraList = WM_APP + 0x100;
constexpr UINT kSelectCamera = WM_APP + 0x101; // wParam: the position; lParam: bytes (4 if 0)
constexpr UINT kAskVersion = WM_APP + 0x102;

std::string g_records;

// The stand-in writes one line per message it gets into the record file.
void record(const std::string& line) {
    std::ofstream(g_records, std::ios::app) << line << "\n";
}

// A record's UTF-16 units (of the basic plane) as UTF-8.
std::string utf8OfUtf16(const unsigned char* bytes, size_t size) {
    std::wstring text;
    for (size_t i = 0; i + 1 < size; i += 2)
        text += static_cast<wchar_t>(bytes[i] | bytes[i + 1] << 8);
    return utf8(text);
}

HWND agentWindow() {
    return FindWindowExW(HWND_MESSAGE, nullptr, L"Dovrel IPC Window", nullptr);
}

LRESULT CALLBACK pluginWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CAMERA_LIST_BEGIN:
        record("begin");
        return 0;
    case WM_NO_CAMERA:
        record("no-camera");
        return 0;
    case WM_QUINTAR_VERSION_RESPONSE:
        record("version");
        return 0;
    case WM_QUINTAR_INFO_RECEIVED:
        record("info");
        return 0;
    case WM_COPYDATA: {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        const auto* bytes = static_cast<const unsigned char*>(data->lpData);
        if (data->dwData == COPYDATA_CAMERA_NAME) {
            record("name " + utf8OfUtf16(bytes, data->cbData) + " " +
                   std::to_string(data->cbData));
        } else if (data->dwData == COPYDATA_SELECTED_CAMERA && data->cbData == 4) {
            int32_t position;
            std::memcpy(&position, bytes, 4);
            record("selected " + std::to_string(position));
        } else {
            record("record " + std::to_string(data->dwData));
        }
        return 1;
    }
    case kAskCameraList:
        // Sent: the agent's list comes back while this thread waits.
        SendMessageW(agentWindow(), WM_CAMERA_LIST, 0, 0);
        record("asked");
        return 0;
    case kSelectCamera: {
        const int32_t position = static_cast<int32_t>(wParam);
        COPYDATASTRUCT choice{COPYDATA_SELECT_CAMERA,
                              lParam ? static_cast<DWORD>(lParam) : DWORD(sizeof position),
                              const_cast<int32_t*>(&position)};
        SendMessageW(agentWindow(), WM_COPYDATA, reinterpret_cast<WPARAM>(window),
                     reinterpret_cast<LPARAM>(&choice));
        record("chose " + std::to_string(position));
        return 0;
    }
    case kAskVersion:
        PostMessageW(agentWindow(), WM_QUINTAR_VERSION_REQUEST, 0, 0);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

HWND createPluginWindow() {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = pluginWindowProc;
    windowClass.lpszClassName = kPluginClass;
    RegisterClassExW(&windowClass);
    return CreateWindowExW(0, kPluginClass, L"Harnet Plugin", 0, 0, 0, 0, 0, nullptr, nullptr,
                           nullptr, nullptr);
}

// The plug-in stand-in: its window records what the agent sends and asks
// the agent what the test posts to it. args: the record file.
WIN32_TEST_CHILD(harnetPlugin) {
    g_records = args[0];
    if (!createPluginWindow())
        return 2;
    record("ready");
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0)
        DispatchMessageW(&message);
    return 0;
}

// A plug-in whose thread never reads its messages again.
WIN32_TEST_CHILD(hungPlugin) {
    g_records = args[0];
    if (!createPluginWindow())
        return 2;
    record("ready");
    for (;;)
        std::this_thread::sleep_for(1h);
}

class PluginRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        removeLastActiveFile();
        std::remove(records_.c_str());
    }

    std::vector<std::string> records() const {
        std::ifstream in(records_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    bool recorded(const std::string& line) const {
        for (const std::string& r : records())
            if (r == line)
                return true;
        return false;
    }
    // Forgets the records so far (the stand-in appends anew).
    void forget() { std::ofstream(records_, std::ios::trunc); }

    // Runs this thread's messages (the agent's message window lives here)
    // until `done` holds.
    static bool pumpUntil(const std::function<bool()>& done) {
        return eventually([&] {
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&message);
            return done();
        });
    }

    win32testing::Process startPlugin(const char* mode) {
        auto child = win32testing::spawnChild(mode, {records_});
        EXPECT_TRUE(eventually([&] { return recorded("ready"); }));
        plugin_ = FindWindowW(kPluginClass, nullptr);
        EXPECT_NE(nullptr, plugin_);
        return child;
    }
    // Posts a request to the stand-in and waits, serving the agent's
    // window, until it recorded `done`.
    bool ask(UINT request, WPARAM wParam, const std::string& done, LPARAM lParam = 0) {
        return PostMessageW(plugin_, request, wParam, lParam) &&
               pumpUntil([&] { return recorded(done); });
    }

    const std::string records_ = win32testing::machineRoot() + "/plugin-records.txt";
    HWND plugin_ = nullptr;
};

const DeviceSpec kAudio{"Handset A", "a1", eAudio, "hw-a1", true, eHandSets};

TEST_F(PluginRelayTest, CamerasTheirPositionAndThePluginsChoice) {
    PickerSession session;
    auto plugin = startPlugin("harnetPlugin");
    session.answerListAfter(1, message(eList, {kAudio,
                                               {"Cam 1", "c1", eCamera, "hw-c1"},
                                               {"Cam\xe9ra", "c2", eCameraMic, "hw-c2", true},
                                               {"Speaker Cam", "c3", eCameraSpeaker, "hw-c3"}}));
    EXPECT_EQ((std::vector<std::string>{"eSetDevice Handset A"}), session.sent());
    // Every handled message ends with the active camera's position.
    ASSERT_TRUE(eventually([&] { return recorded("selected 1"); }));
    EXPECT_EQ(3, session.picker().countCameras());
    forget();

    ASSERT_TRUE(ask(kAskCameraList, 0, "asked"));
    // Names as UTF-16 units without a terminator: 5 units are 10 bytes.
    EXPECT_EQ((std::vector<std::string>{"begin", "name Cam 1 10", "name Cam\u00e9ra 12",
                                        "selected 1", "asked"}),
              records());

    // The tray's menu, listed meanwhile, does not move the camera table.
    DevicePicker& picker = session.picker();
    picker.clearMenuSlots();
    picker.listCameras(DevicePicker::Table::MenuSlots, 3);
    ASSERT_TRUE(ask(kSelectCamera, 1, "chose 1"));
    ASSERT_TRUE(ask(kSelectCamera, 2, "chose 2")); // the speaker camera is not in the table
    ASSERT_TRUE(ask(kSelectCamera, static_cast<WPARAM>(-1), "chose -1"));
    forget();
    ASSERT_TRUE(ask(kSelectCamera, 0, "chose 0", 2)); // a record too short for a position
    forget();
    ASSERT_TRUE(ask(kSelectCamera, 0, "chose 0"));
    EXPECT_EQ((std::vector<std::string>{"eSetDevice Cam\xe9ra", "eSetDevice Cam 1"}),
              session.sent());
}

TEST_F(PluginRelayTest, TheMediaEngineAnswerFollowsTheVersionOnceARecordArrived) {
    PickerSession session;
    auto plugin = startPlugin("harnetPlugin");
    ASSERT_TRUE(ask(kAskVersion, 0, "version"));
    ASSERT_TRUE(ask(kAskCameraList, 0, "asked"));
    EXPECT_FALSE(recorded("info"));

    vdi::ThinClient engine("Quintar Info RX");
    ASSERT_EQ(vdi::ThinClient::Connect::Connected, engine.connect(kWait));
    const unsigned char record[16] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 9, 0, 0, 0};
    ASSERT_EQ(0, engine.send(record, sizeof record));
    ASSERT_TRUE(eventually([&] { return session.picker().mediaEngineInfo().isInfoReceived(); }));
    forget();
    ASSERT_TRUE(ask(kAskVersion, 0, "info"));
    EXPECT_EQ((std::vector<std::string>{"version", "info"}), records());
}

TEST_F(PluginRelayTest, WithoutCamerasThePluginHearsThereAreNone) {
    PickerSession session;
    auto plugin = startPlugin("harnetPlugin");
    session.answerListAfter(1, message(eList, {kAudio}));
    ASSERT_TRUE(eventually([&] { return recorded("selected 0"); }));
    forget();
    // The posted no-camera waits until the stand-in's send has returned.
    ASSERT_TRUE(ask(kAskCameraList, 0, "asked"));
    ASSERT_TRUE(eventually([&] { return records().size() == 4; }));
    EXPECT_EQ((std::vector<std::string>{"begin", "selected 0", "asked", "no-camera"}), records());
    ASSERT_TRUE(ask(kSelectCamera, 0, "chose 0"));
    EXPECT_EQ((std::vector<std::string>{"eSetDevice Handset A"}), session.sent());
}

TEST_F(PluginRelayTest, TheLastCameraGoingIsPostedWithoutAPosition) {
    PickerSession session;
    auto plugin = startPlugin("harnetPlugin");
    const DeviceSpec camera{"HD Camera", "c1", eCamera, "hw-c1", true};
    session.answerListAfter(1, message(eList, {kAudio, camera}));
    ASSERT_TRUE(eventually([&] { return recorded("selected 0"); }));
    forget();
    const UINT from = CompatWin32_NotifyIconCallCount();
    ASSERT_TRUE(session.send(message(eRemoveDevice, {camera}), false));
    ASSERT_TRUE(eventually([&] { return records().size() == 3; }));
    ASSERT_TRUE(ask(kAskCameraList, 0, "asked"));
    ASSERT_TRUE(eventually([&] { return records().size() == 7; }));
    EXPECT_EQ((std::vector<std::string>{"begin", "no-camera", "no-camera", "begin", "selected 0",
                                        "asked", "no-camera"}),
              records());
    EXPECT_EQ((std::vector<std::string>{
                  "Device disconnected|No camera connected\nClick here for device options"}),
              balloonsSince(from));
}

TEST_F(PluginRelayTest, APluginThatStopsAnsweringHoldsNoStreamThread) {
    PickerSession session;
    auto plugin = startPlugin("hungPlugin");
    const DeviceSpec camera{"HD Camera", "c1", eCamera, "hw-c1", true};
    // Each message's relay waits for the plug-in a bounded time only.
    session.answerListAfter(1, message(eList, {kAudio, camera}));
    ASSERT_TRUE(session.send(message(eAddDevice, {{"USB Camera", "c2", eCameraMic, "hw-c2"}})));
    ASSERT_TRUE(session.send(message(eRemoveDevice, {{"USB Camera", "c2", eCameraMic, "hw-c2"}})));
    session.picker().selectMenuSlot(0);
    session.picker().deviceSelected({"a1", "hw-a1"});
    EXPECT_EQ((std::vector<std::string>{"eSetDevice Handset A", "eSetDevice Handset A"}),
              session.sent());
    EXPECT_EQ(3u, session.handled());
}

} // namespace
