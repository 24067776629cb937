// The tray: the device menu built from recorded device lists, the window
// procedure's messages, the language and its layout, the icon after the
// taskbar is re-created, and the animation switch-off.
#include "Tray.h"

#include "PickerTestSupport.h"

#include <thread>

namespace {

using namespace pickertest;

// Rebuilds `lines` from the menu's items in order, stopping at the first index
// CompatWin32_GetMenuItem cannot read. A separator is "-"; any other item is its id, then "
// grayed" and " *" for its flags, then its text, e.g. "211 * Room speaker".
void describeMenu(HMENU menu, std::vector<std::string>* lines) {
    lines->clear();
    COMPAT_MENU_ITEM item{};
    for (UINT k = 0; CompatWin32_GetMenuItem(menu, k, &item); ++k) {
        if (item.flags & MF_SEPARATOR) {
            lines->push_back("-");
            continue;
        }
        std::string line = std::to_string(item.id);
        if (item.flags & MF_GRAYED)
            line += " grayed";
        if (item.flags & MF_CHECKED)
            line += " *";
        lines->push_back(line + " " + utf8(item.text));
    }
}

// Dispatches everything already queued for this thread and returns without waiting for more, so
// posted work is done before the next check.
void pumpMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);
}

// Gives 0 when no menu has been tracked yet, so before/after differences stay valid from the first
// test.
UINT trackedMenus() {
    COMPAT_MENU_TRACK track{};
    return CompatWin32_LastTrackedMenu(&track) ? track.count : 0;
}

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The language is fixed so that the menu texts the cases compare against come out the same
        // on every machine.
        CompatWin32_SetMachineSetting("user.langid", "0x0409");
        removeLastActiveFile();
        HINSTANCE instance = GetModuleHandleW(nullptr);
        registerTrayWindowClass(instance);
        // The tray window must exist before any test sends it messages, and its picker before the
        // session can attach.
        ASSERT_TRUE(InitInstance(instance));
        session_ = std::make_unique<PickerSession>(*trayDevicePicker());
    }
    void TearDown() override {
        // The session goes first, while the picker it is bound to still exists.
        session_.reset();
        releaseTray();
        pumpMessages(); // the quit message of the window's end
        // Also run in SetUp, so a file left by a failed test cannot change the next test.
        removeLastActiveFile();
    }

    // Sends the list and opens the menu with a left click; its lines.
    std::vector<std::string> menuFor(const std::vector<DeviceSpec>& devices) {
        // An empty list sends nothing, which leaves the picker with no list at all, as in the "no
        // list yet" case.
        if (!devices.empty()) {
            EXPECT_TRUE(session_->send(message(eList, devices)));
        }
        // SendMessageW runs the window procedure before returning, so the popup menu is already
        // built when it is read below.
        SendMessageW(trayWindow(), WM_TRAY_CALLBACK, 0, WM_LBUTTONUP);
        std::vector<std::string> lines;
        describeMenu(trayPopupMenu(), &lines);
        return lines;
    }

    std::unique_ptr<PickerSession> session_;
};

// Only the first speaker is not selected; the others are the one selected device of their section
// and show checked.
const std::vector<DeviceSpec> kSeparateDevices = {
    {"Desk speaker", "a1", eSpeaker, "hw-a1"},
    {"Room speaker", "a2", eSpeaker, "hw-a2", true},
    {"Desk microphone", "b1", eMic, "hw-b1", true},
    {"Webcam", "c1", eCamera, "hw-c1", true},
};

TEST_F(TrayTest, MenusFromRecordedDeviceLists) {
    struct Case {
        const char* what;
        std::vector<DeviceSpec> devices;
        std::vector<std::string> menu;
    };
    // Id 209 is every header, note and placeholder, always grayed; selectable items are numbered
    // from 210 across sections in menu order.
    const std::vector<Case> cases = {
        {"no list yet", {}, {"209 grayed Loading devices..."}},
        {"two speakers, one microphone, no ringer, one camera",
         kSeparateDevices,
         {"209 grayed Speaker:", "-", "210 Desk speaker", "211 * Room speaker", "-",
          "209 grayed Microphone:", "-", "212 * Desk microphone", "-",
          "209 grayed Ringer / Alerts:", "-", "209 grayed No ringers found.", "-",
          "209 grayed Camera:", "-", "213 * Webcam"}},
        {"empty names take no item; the last selected of a section is checked",
         {{"", "a0", eSpeaker, "hw-a0", true},
          {"Left", "a1", eSpeaker, "hw-a1", true},
          {"Right", "a2", eSpeaker, "hw-a2", true},
          {"Bell", "r1", eRinger, "hw-r1"},
          {"Cam mic", "c1", eCameraMic, "hw-c1"}},
         {"209 grayed Speaker:", "-", "210 Left", "211 * Right", "-", "209 grayed Microphone:", "-",
          "209 grayed No microphones found.", "-", "209 grayed Ringer / Alerts:", "-", "212 Bell",
          "-", "209 grayed Camera:", "-", "213 Cam mic"}},
        {"combined audio: no headers, hands-free names adjusted",
         {{"Dovrel M41 Pro (USB)", "d1", eAudio, "hw-d1", true, eHandsFree},
          {"Headset", "d2", eAudio, "hw-d2", false, eHeadSets},
          {"Handset", "d3", eAudio, "hw-d3", false, eHandSets},
          {"Webcam", "e1", eCamera, "hw-e1"}},
         {"210 Handset", "211 Headset", "212 * Dovrel M41 (Connect Microphone)", "-",
          "213 Webcam"}},
        {"combined audio without listed audio devices",
         {{"", "d1", eAudio, "hw-d1", true, eHandSets}},
         {"209 grayed No Audio Device", "-", "209 grayed No Camera"}},
    };
    // SCOPED_TRACE names the failing case in the report, since every case runs through the same
    // fixture.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(menuFor(c.devices), c.menu);
    }
}

TEST_F(TrayTest, FortyDevicesFillThirtyItems) {
    std::vector<DeviceSpec> devices;
    // Names come out as "Speaker s00" to "Speaker s39", so the first and last items kept can be
    // checked by name.
    for (int k = 0; k < 40; ++k) {
        char id[16];
        std::snprintf(id, sizeof id, "s%02d", k);
        devices.push_back({std::string("Speaker ") + id, id, eSpeaker, std::string("hw-") + id});
    }
    const std::vector<std::string> lines = menuFor(devices);
    int items = 0;
    for (const std::string& line : lines)
        items += line.rfind("209", 0) != 0 && line != "-";
    EXPECT_EQ(items, 30);
    EXPECT_EQ(lines[2], "210 Speaker s00");
    EXPECT_EQ(lines[31], "239 Speaker s29");
}

TEST_F(TrayTest, CommandsSelectOnlyDevicesTheMenuHolds) {
    // Four devices make items 210 to 213, so 214 and 239 lie just past the menu, 209 is a header,
    // and 0, 245 and 300 are outside the items.
    menuFor(kSeparateDevices);
    session_->sent(); // what the list itself caused
    HWND window = trayWindow();
    struct Case {
        UINT id;
        std::vector<std::string> sent;
    } cases[] = {
        {209, {}}, {0, {}}, {300, {}}, {245, {}}, {214, {}}, {239, {}},
        {211, {"eSetDevice Room speaker"}}, {213, {"eSetDevice Webcam"}},
    };
    for (const Case& c : cases) {
        // The procedure answers 0 whether or not the id picked a device; only sent() shows the
        // difference.
        EXPECT_EQ(SendMessageW(window, WM_COMMAND, MAKEWPARAM(c.id, 0), 0), 0);
        EXPECT_EQ(session_->sent(), c.sent) << c.id;
    }
    // The user's choice in the menu comes back as WM_COMMAND.
    CompatWin32_ChooseMenuItem(212);
    // The chosen item comes back as a posted WM_COMMAND, which reaches the window only during
    // pumpMessages.
    SendMessageW(window, WM_TRAY_CALLBACK, 0, WM_LBUTTONUP);
    pumpMessages();
    EXPECT_EQ(session_->sent(), std::vector<std::string>{"eSetDevice Desk microphone"});
}

TEST_F(TrayTest, SystemCommandsAndClicks) {
    HWND window = trayWindow();
    COMPAT_WINDOW_STATE state{};
    ShowWindow(window, SW_SHOW);
    // Adding 0x2 to SC_CLOSE must not count as closing; the window stays visible.
    SendMessageW(window, WM_SYSCOMMAND, SC_CLOSE | 0x2, 0); // not exactly SC_CLOSE
    ASSERT_TRUE(CompatWin32_GetWindowState(window, &state));
    EXPECT_TRUE(state.visible);
    // SC_CLOSE only hides the window; IsWindow below shows it is not destroyed.
    SendMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    ASSERT_TRUE(CompatWin32_GetWindowState(window, &state));
    EXPECT_FALSE(state.visible);
    EXPECT_TRUE(IsWindow(window));
    ShowWindow(window, SW_SHOW);
    SendMessageW(window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    ASSERT_TRUE(CompatWin32_GetWindowState(window, &state));
    EXPECT_FALSE(state.visible);

    // Right button up and double click must track no menu; only left button up adds one.
    const UINT before = trackedMenus();
    SendMessageW(window, WM_TRAY_CALLBACK, 0, WM_RBUTTONUP);
    SendMessageW(window, WM_TRAY_CALLBACK, 0, WM_LBUTTONDBLCLK);
    EXPECT_EQ(trackedMenus(), before);
    SendMessageW(window, WM_TRAY_CALLBACK, 0, WM_LBUTTONUP);
    EXPECT_EQ(trackedMenus(), before + 1);
}

TEST_F(TrayTest, AnOpenRequestTakesTheForegroundAndOpensTheMenu) {
    HWND window = trayWindow();
    COMPAT_WINDOW_STATE state{};
    ASSERT_TRUE(CompatWin32_GetWindowState(window, &state));
    // Counts are taken first because earlier requests may already have moved them.
    const UINT foreground = state.foregroundCount;
    const UINT before = trackedMenus();
    // Another thread, as the COM server's worker asks.
    std::thread worker([] { triggerDeviceMenuAndSetForeground(GetCurrentThreadId() + 1000); });
    worker.join();
    // The menu count is checked only after the queue is pumped, once the worker's request has been
    // handled on this thread.
    pumpMessages();
    EXPECT_EQ(trackedMenus(), before + 1);
    ASSERT_TRUE(CompatWin32_GetWindowState(window, &state));
    // At least two foreground calls: one after attaching the input, one for the menu.
    EXPECT_GE(state.foregroundCount, foreground + 2); // the attach's, then the menu's

    // The attach fails (the tray's own thread): logged, the menu opens anyway.
    triggerDeviceMenuAndSetForeground(GetCurrentThreadId());
    // Passing the tray's own thread makes the attach fail; the menu is tracked anyway, and the log
    // line is counted as once.
    pumpMessages();
    EXPECT_EQ(trackedMenus(), before + 2);
    EXPECT_EQ(session_->logged("Failed to AttachThreadInput: 87"), 1u);
    // Two requests, two log lines, whether the attach worked or not.
    EXPECT_EQ(session_->logged("Showing Menu by request"), 2u);
}

TEST_F(TrayTest, LanguagesChooseTheTablesAndTheLayout) {
    HWND window = trayWindow();
    // Reads the layout flag straight from the window's extended style.
    auto rtl = [window] { return (GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_LAYOUTRTL) != 0; };
    SetLocale(1037);
    EXPECT_TRUE(rtl());
    EXPECT_EQ(loadLocalizedString(IDS_SPEAKER_HEADER), L"\u05E8\u05DE\u05E7\u05D5\u05DC:");
    SetLocale(1033);
    EXPECT_FALSE(rtl());
    EXPECT_EQ(loadLocalizedString(IDS_SPEAKER_HEADER), L"Speaker:");
    // No table for the language: the ordinary lookup in the user's language.
    SetLocale(1034);
    // This locale has no table of its own, so the string comes from the ordinary lookup in the
    // user's language set in SetUp.
    EXPECT_EQ(loadLocalizedString(IDS_SPEAKER_HEADER), L"Speaker:");
    // An id with no string gives an empty string.
    EXPECT_EQ(loadLocalizedString(9999), L"");

    // From another thread the layout changes on the window's own thread.
    std::thread worker([] { SetLocale(1025); });
    worker.join();
    // Called from another thread, the layout change waits in the window's queue, so the style is
    // still unchanged here.
    EXPECT_FALSE(rtl());
    pumpMessages();
    EXPECT_TRUE(rtl());
    // The string language has already moved to 1025 once the queue has been pumped.
    EXPECT_EQ(localizedStringLanguage(), 1025);
    EXPECT_EQ(session_->logged("Changing locale to: 1025"), 1u);
}

TEST_F(TrayTest, TheIconComesBackWhenTheTaskbarIsRecreated) {
    HWND window = trayWindow();
    // The balloon and the locale come before the recording is cleared, so the one call checked is
    // the re-add alone.
    trayDevicePicker()->DeviceChangedBalloon(L"Webcam", 150, true, false);
    SetLocale(1031);
    CompatWin32_ClearNotifyIconCalls();
    CompatWin32_TaskbarCreated();
    pumpMessages();
    // Exactly one call: the taskbar message re-adds the icon and does nothing else.
    ASSERT_EQ(CompatWin32_NotifyIconCallCount(), 1u);
    DWORD message = 0;
    NOTIFYICONDATAW data{};
    BOOL result = FALSE;
    ASSERT_TRUE(CompatWin32_NotifyIconCallAt(0, &message, &data, &result));
    EXPECT_EQ(message, DWORD(NIM_ADD));
    EXPECT_TRUE(result);
    EXPECT_EQ(data.cbSize, DWORD(sizeof(NOTIFYICONDATAW)));
    EXPECT_EQ(data.hWnd, window);
    EXPECT_EQ(data.uID, 100u);
    EXPECT_EQ(data.uFlags, UINT(NIF_MESSAGE | NIF_ICON | NIF_TIP));
    // The callback id the tray sets for its icon, the value 1025 this test expects.
    EXPECT_EQ(data.uCallbackMessage, 1025u);
    EXPECT_NE(data.hIcon, nullptr);
    // The tip is in the language set just before, not the one SetUp fixed.
    EXPECT_EQ(utf8(data.szTip), "Ger\xC3\xA4teauswahl");
}

// Balloons and locale changes from two threads run while this thread re-creates the taskbar 50
// times; every recorded call must carry only its own kind's flags.
TEST_F(TrayTest, BalloonsLanguagesAndTheTaskbarChangeTheIconOneAtATime) {
    CompatWin32_ClearNotifyIconCalls();
    std::thread balloons([] {
        for (int k = 0; k < 100; ++k)
            trayDevicePicker()->DeviceChangedBalloon(L"Webcam", 150, true, false);
    });
    std::thread languages([] {
        for (int k = 0; k < 100; ++k)
            SetLocale(k % 2 ? 1031 : 1033);
    });
    for (int k = 0; k < 50; ++k) {
        CompatWin32_TaskbarCreated();
        pumpMessages();
    }
    balloons.join();
    languages.join();
    pumpMessages();
    // Each call went out with the flags of its own change.
    int adds = 0;
    for (UINT i = 0; i < CompatWin32_NotifyIconCallCount(); ++i) {
        DWORD message = 0;
        NOTIFYICONDATAW data{};
        CompatWin32_NotifyIconCallAt(i, &message, &data, nullptr);
        // Each re-add carries the full set of flags, however the other threads interleave.
        if (message == NIM_ADD) {
            ++adds;
            EXPECT_EQ(data.uFlags, UINT(NIF_MESSAGE | NIF_ICON | NIF_TIP)) << i;
        } else {
            // Other calls are either a tip change from a locale switch or a balloon; mixed flags
            // would mean two changes were merged into one call.
            EXPECT_TRUE(data.uFlags == UINT(NIF_TIP) || data.uFlags == UINT(NIF_INFO | NIF_GUID))
                << i << " " << data.uFlags;
        }
    }
    // One add for each of the 50 taskbar re-creations, none lost or doubled.
    EXPECT_EQ(adds, 50);
}

TEST_F(TrayTest, AnimationAndLayeredTooltipsAreSwitchedOff) {
    // Two plain classes, one named like the system tooltip class, so only that name's popups
    // should be changed.
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = L"tooltips_class32";
    RegisterClassExW(&wc);
    wc.lpszClassName = L"other_class";
    RegisterClassExW(&wc);
    // Every window starts layered, transparent and topmost.
    const DWORD layered = WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_TOPMOST;
    struct Window {
        const wchar_t* cls;
        DWORD style;
        DWORD after;
        HWND hwnd;
    } windows[] = {
        {L"tooltips_class32", WS_POPUP, WS_EX_TOPMOST, nullptr},
        {L"tooltips_class32", WS_OVERLAPPED, layered, nullptr},
        {L"other_class", WS_POPUP, layered, nullptr},
    };
    // Only the tooltip-class popup should end as topmost alone; a non-popup of that class and a
    // popup of another class keep all three flags.
    for (Window& w : windows)
        w.hwnd = CreateWindowExW(layered, w.cls, L"", w.style, 0, 0, 1, 1, nullptr, nullptr,
                                 nullptr, nullptr);

    struct Preset {
        BOOL tooltipAnimation;
        BOOL menuAnimationAfter;
    } presets[] = {{FALSE, TRUE}, {TRUE, FALSE}};
    // When tooltip animation was off at the start, menu animation and fade stay on; when it was
    // on, both are turned off. Tooltip animation always ends off.
    for (const Preset& p : presets) {
        // Each round first turns every setting on, so the call under test always has something to
        // switch off.
        ANIMATIONINFO animation{sizeof animation, 1};
        SystemParametersInfoW(SPI_SETANIMATION, sizeof animation, &animation, 0);
        SystemParametersInfoW(SPI_SETMENUANIMATION, 0, reinterpret_cast<PVOID>(TRUE), 0);
        SystemParametersInfoW(SPI_SETTOOLTIPFADE, 0, reinterpret_cast<PVOID>(TRUE), 0);
        SystemParametersInfoW(SPI_SETTOOLTIPANIMATION, 0,
                              reinterpret_cast<PVOID>(static_cast<INT_PTR>(p.tooltipAnimation)), 0);
        // The call reports 0 in both rounds.
        EXPECT_EQ(DisableAnimationAndTransparency(), 0u);
        SystemParametersInfoW(SPI_GETANIMATION, sizeof animation, &animation, 0);
        EXPECT_EQ(animation.iMinAnimate, 0);
        BOOL menu = FALSE, fade = FALSE, tooltip = TRUE;
        SystemParametersInfoW(SPI_GETMENUANIMATION, 0, &menu, 0);
        SystemParametersInfoW(SPI_GETTOOLTIPFADE, 0, &fade, 0);
        SystemParametersInfoW(SPI_GETTOOLTIPANIMATION, 0, &tooltip, 0);
        EXPECT_EQ(menu, p.menuAnimationAfter);
        EXPECT_EQ(fade, p.menuAnimationAfter);
        EXPECT_FALSE(tooltip);
    }
    for (const Window& w : windows) {
        // The window styles are checked once, after both rounds have run.
        EXPECT_EQ(GetWindowLongW(w.hwnd, GWL_EXSTYLE), LONG(w.after));
        DestroyWindow(w.hwnd);
    }
}

// The exit command 105, which any process of the session can post to the
// tray window, ends the tray; the device picker stays for the agent's life:
// the thin client's messages still arrive and the plug-in's choice still goes
// out through the picker's message window, until the thread is ended.
TEST(TrayThread, TheExitCommandEndsTheTrayButNotTheDevicePicker) {
    CompatWin32_SetMachineSetting("user.langid", "0x0409");
    removeLastActiveFile();
    UIProcArgs args{GetModuleHandleW(nullptr), SW_HIDE};
    // The agent's whole user-interface thread runs here, not the fixture's InitInstance, so the
    // exit path can end the tray for real.
    HANDLE thread = CreateThread(nullptr, 0, agentUserInterfaceThread, &args, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // Both are created on the new thread, so the test polls until they appear.
    ASSERT_TRUE(eventually([] { return trayWindow() != nullptr && trayDevicePicker() != nullptr; }));
    HWND window = trayWindow();
    DevicePicker* picker = trayDevicePicker();
    PickerSession session(*picker);
    session.answerListAfter(1, message(eList, kSeparateDevices));

    // Cleared just before the exit, so call 0 below is the tray's own removal of its icon.
    CompatWin32_ClearNotifyIconCalls();
    PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDM_EXIT, 0), 0);
    // The tray ends on its own thread; the log line shows that the end has happened.
    ASSERT_TRUE(eventually([&] {
        return session.logged("The tray has ended; the device picker goes on") == 1;
    }));
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(trayWindow(), nullptr);
    // The picker object is the same one as before the exit; only the tray is gone.
    ASSERT_EQ(trayDevicePicker(), picker);
    DWORD call = 0;
    ASSERT_TRUE(CompatWin32_NotifyIconCallAt(0, &call, nullptr, nullptr));
    EXPECT_EQ(call, DWORD(NIM_DELETE)) << "the icon goes with the tray";
    triggerDeviceMenuAndSetForeground(GetCurrentThreadId()); // no tray: nothing to open

    // Sending the list still works after the tray has gone.
    ASSERT_TRUE(session.send(message(eList, {{"Webcam", "c1", eCamera, "hw-c1"},
                                             {"Room camera", "c2", eCameraMic, "hw-c2"}})));
    const int32_t position = 1;
    // Position 1 among the cameras is the second listed, the camera microphone "Room camera", so a
    // camera microphone counts as a camera here.
    COPYDATASTRUCT record{COPYDATA_SELECT_CAMERA, sizeof position, const_cast<int32_t*>(&position)};
    SendMessageW(picker->messageWindow(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record));
    EXPECT_EQ(session.sent(), std::vector<std::string>{"eSetDevice Room camera"});

    // Ending the thread also ends the picker; its streams disconnect.
    endUserInterfaceThread(thread);
    EXPECT_EQ(trayDevicePicker(), nullptr);
    EXPECT_TRUE(session.push().waitDisconnected(kWait)) << "the picker's streams go with it";
}

} // namespace
