// Popup menus with the item a test picks, the cursor, painting, window
// styles and the enumeration of top-level windows, the session's system
// parameters, the taskbar's re-creation, the ANSI module and registry calls
// and the C run time's case-insensitive compares.
#include <windows.h>
#include <shellapi.h>

#include <win32/control.h>
#include <win32_testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

LRESULT CALLBACK recordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// One recorded message: its id and wParam, enough to check which command arrived.
struct Received {
    UINT message;
    WPARAM wParam;
};
// A function-local static list shared by every window of the recording class. Each test clears it
// before reading it.
std::vector<Received>& received() {
    static std::vector<Received> list;
    return list;
}

// Records WM_COMMAND and every message at 0xC000 or above, the range RegisterWindowMessage hands
// out, where TaskbarCreated falls. Everything still goes on to default handling.
LRESULT CALLBACK recordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND || message >= 0xC000)
        received().push_back({message, wParam});
    return DefWindowProcW(window, message, wParam, lParam);
}

class ShellMenusTest : public ::testing::Test {
protected:
    // The list is cleared before the window exists. RegisterClassExW's result is not checked, so a
    // class left registered by an earlier test does not stop setup.
    void SetUp() override {
        received().clear();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = recordingProc;
        wc.lpszClassName = L"ShellMenusTestOwner";
        RegisterClassExW(&wc);
        owner_ = CreateWindowExW(0, L"ShellMenusTestOwner", L"owner", WS_OVERLAPPED, CW_USEDEFAULT,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                 nullptr, nullptr);
        ASSERT_NE(owner_, nullptr);
    }
    void TearDown() override { DestroyWindow(owner_); }

    // Runs the posted messages of this thread.
    static void pump() {
        MSG msg;
        // Dispatches until the queue is empty, so a posted WM_COMMAND or TaskbarCreated reaches
        // recordingProc before the test reads received().
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
    }

    HWND owner_ = nullptr;
};

TEST_F(ShellMenusTest, ItemsStatesAndCheckMarksAreKeptAndReadable) {
    HMENU menu = CreatePopupMenu();
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(AppendMenuW(menu, MF_STRING | MF_GRAYED, 209, L"Speaker:"));
    ASSERT_TRUE(AppendMenuW(menu, MF_SEPARATOR, 0, nullptr));
    ASSERT_TRUE(AppendMenuW(menu, MF_STRING, 210, L"Desk speaker"));
    ASSERT_TRUE(AppendMenuW(menu, MF_STRING, 211, L"Headset"));
    EXPECT_EQ(GetMenuItemCount(menu), 4);

    // GetMenuState gives the item's flags: MF_GRAYED for 209, MF_SEPARATOR at position 1, 0 for a
    // plain item. An unknown id or position gives -1.
    EXPECT_EQ(GetMenuState(menu, 209, MF_BYCOMMAND), UINT(MF_GRAYED));
    EXPECT_EQ(GetMenuState(menu, 1, MF_BYPOSITION), UINT(MF_SEPARATOR));
    EXPECT_EQ(GetMenuState(menu, 210, MF_BYCOMMAND), 0u);
    EXPECT_EQ(GetMenuState(menu, 245, MF_BYCOMMAND), UINT(-1));
    EXPECT_EQ(GetMenuState(menu, 9, MF_BYPOSITION), UINT(-1));

    // CheckMenuItem returns the previous check state, so the first call gives MF_UNCHECKED and the
    // second MF_CHECKED; an unknown id gives -1.
    EXPECT_EQ(CheckMenuItem(menu, 211, MF_BYCOMMAND | MF_CHECKED), DWORD(MF_UNCHECKED));
    EXPECT_EQ(CheckMenuItem(menu, 211, MF_BYCOMMAND | MF_CHECKED), DWORD(MF_CHECKED));
    EXPECT_EQ(CheckMenuItem(menu, 300, MF_BYCOMMAND | MF_CHECKED), DWORD(-1));
    EXPECT_EQ(GetMenuState(menu, 211, MF_BYCOMMAND), UINT(MF_CHECKED));

    COMPAT_MENU_ITEM item{};
    // Position 3 is the fourth item, "Headset"; position 4 is past the end.
    ASSERT_TRUE(CompatWin32_GetMenuItem(menu, 3, &item));
    EXPECT_EQ(item.id, 211u);
    EXPECT_EQ(item.flags, UINT(MF_CHECKED));
    EXPECT_STREQ(item.text, L"Headset");
    EXPECT_FALSE(CompatWin32_GetMenuItem(menu, 4, &item));

    EXPECT_TRUE(DestroyMenu(menu));
    // A second destroy fails with ERROR_INVALID_MENU_HANDLE, and the stale handle is refused by
    // later calls.
    EXPECT_FALSE(DestroyMenu(menu));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_MENU_HANDLE));
    EXPECT_EQ(GetMenuState(menu, 209, MF_BYCOMMAND), UINT(-1));
    EXPECT_FALSE(AppendMenuW(menu, MF_STRING, 1, L"x"));
}

TEST_F(ShellMenusTest, TrackingPostsTheChosenEnabledItemToTheOwnerOnce) {
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING | MF_GRAYED, 209, L"Loading devices...");
    AppendMenuW(menu, MF_STRING, 212, L"Microphone");
    // Places the cursor so the recorded tracking position can be checked against it.
    CompatWin32_SetCursorPos(1500, 1040);
    POINT at{};
    ASSERT_TRUE(GetCursorPos(&at));
    EXPECT_EQ(at.x, 1500);
    EXPECT_EQ(at.y, 1040);

    // With TPM_BOTTOMALIGN the call returns TRUE even when nothing is picked, and a pick arrives
    // only as a posted WM_COMMAND. With TPM_RETURNCMD the id is returned and nothing is posted,
    // and a grayed item gives 0.
    struct Case {
        UINT chosen;
        UINT flags;
        BOOL result;
        UINT posted; // 0: none
    } cases[] = {
        {212, TPM_BOTTOMALIGN, TRUE, 212},
        {0, TPM_BOTTOMALIGN, TRUE, 0},   // dismissed
        {209, TPM_BOTTOMALIGN, TRUE, 0}, // grayed items cannot be picked
        {213, TPM_BOTTOMALIGN, TRUE, 0}, // not in the menu
        {212, TPM_RETURNCMD, 212, 0},
        {209, TPM_RETURNCMD, 0, 0},
    };
    for (const Case& c : cases) {
        received().clear();
        // Set before each tracking, because a choice serves only one.
        CompatWin32_ChooseMenuItem(c.chosen);
        EXPECT_EQ(TrackPopupMenu(menu, c.flags, at.x, at.y, 0, owner_, nullptr), c.result)
            << c.chosen;
        // WM_COMMAND is posted, not sent, so the queue must run before received() is checked.
        pump();
        if (c.posted) {
            ASSERT_EQ(received().size(), 1u) << c.chosen;
            EXPECT_EQ(received()[0].message, UINT(WM_COMMAND));
            EXPECT_EQ(LOWORD(received()[0].wParam), c.posted);
        } else {
            EXPECT_TRUE(received().empty()) << c.chosen;
        }
        // The record holds the menu, owner, position and flags of the latest call, whether or not
        // anything was picked.
        COMPAT_MENU_TRACK track{};
        ASSERT_TRUE(CompatWin32_LastTrackedMenu(&track));
        EXPECT_EQ(track.menu, menu);
        EXPECT_EQ(track.owner, owner_);
        EXPECT_EQ(track.x, 1500);
        EXPECT_EQ(track.flags, c.flags);
    }
    // A choice is used by one tracking only.
    CompatWin32_ChooseMenuItem(212);
    EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, owner_, nullptr), 212);
    EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, owner_, nullptr), 0);
    DestroyMenu(menu);
}

// A program the test does not run itself: its menu, with its own window,
// tracked once; the command it got is its exit code (0: none).
WIN32_TEST_CHILD(trackOwnMenu) {
    // Runs in another process, so it needs its own class and window.
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = L"MachineMenuOwner";
    RegisterClassExW(&wc);
    HWND owner = CreateWindowExW(0, L"MachineMenuOwner", L"owner", WS_OVERLAPPED, 0, 0, 10, 10,
                                 nullptr, nullptr, nullptr, nullptr);
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING | MF_GRAYED, 209, L"Speakers");
    AppendMenuW(menu, MF_STRING | MF_CHECKED, 210, L"Headset \u00e9");
    AppendMenuW(menu, MF_STRING, 211, L"Speakers");
    // With TPM_RETURNCMD the picked id, or 0, becomes the child's exit code.
    return TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, owner, nullptr);
}

TEST(MachineMenus, TheUserAtTheMachinePicksByTextInAnotherProcessOnce) {
    // A menu tracked before any choice is recorded all the same.
    EXPECT_EQ(win32testing::spawnChild("trackOwnMenu").wait(), 0);
    // Only checked to be non-empty: the first child tracked its menu with no choice made, and that
    // is recorded too.
    char first[512];
    EXPECT_GT(CompatWin32_LastMachineMenu(first, sizeof first), 0);
    const struct {
        const wchar_t* text; // null: no choice
        int picked;
    } cases[] = {
        {L"Headset \u00e9", 210},
        {L"Speakers", 211}, // the enabled one of two
        {L"Camera", 0},
        {nullptr, 0},
    };
    for (const auto& c : cases) {
        // Choices are by text. Of the two "Speakers" items, 209 is grayed and cannot be picked, so
        // 211 wins. Text not in the menu gives 0, and null means no choice.
        ASSERT_TRUE(CompatWin32_ChooseMenuItemOnMachine(c.text));
        EXPECT_EQ(win32testing::spawnChild("trackOwnMenu").wait(), c.picked);
        // Used once: the next menu has no choice.
        EXPECT_EQ(win32testing::spawnChild("trackOwnMenu").wait(), 0);
    }
    char lines[512];
    ASSERT_GT(CompatWin32_LastMachineMenu(lines, sizeof lines), 0);
    // Each line holds the id, the flags as a number (MF_GRAYED is 1, MF_CHECKED is 8) and the text
    // in UTF-8, where é becomes two bytes.
    EXPECT_EQ(std::string(lines), "209 1 Speakers\n210 8 Headset \xc3\xa9\n211 0 Speakers\n");
}

// Collects the top-level windows, stopping after `stopAfter` of them.
struct Walk {
    std::vector<HWND> seen;
    // Enumeration stops once this many windows have been collected.
    size_t stopAfter;
};
// Returning FALSE ends the walk. With stopAfter 1, the first window stops it and EnumWindows
// returns FALSE.
BOOL CALLBACK walkWindows(HWND window, LPARAM lParam) {
    auto* walk = reinterpret_cast<Walk*>(lParam);
    walk->seen.push_back(window);
    return walk->seen.size() < walk->stopAfter;
}

TEST_F(ShellMenusTest, StylesChangeAndTopLevelWindowsAreEnumerated) {
    HWND tooltip = CreateWindowExW(WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_TOPMOST,
                                   L"ShellMenusTestOwner", L"", WS_POPUP, 0, 0, 10, 10, nullptr,
                                   nullptr, nullptr, nullptr);
    ASSERT_NE(tooltip, nullptr);
    EXPECT_EQ(GetWindowLongW(tooltip, GWL_STYLE), LONG(WS_POPUP));
    const LONG ex = GetWindowLongW(tooltip, GWL_EXSTYLE);
    EXPECT_EQ(ex, LONG(WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_TOPMOST));
    // SetWindowLongW returns the previous value; clearing the two bits leaves only WS_EX_TOPMOST.
    EXPECT_EQ(SetWindowLongW(tooltip, GWL_EXSTYLE, ex & ~LONG(WS_EX_LAYERED | WS_EX_TRANSPARENT)),
              ex);
    EXPECT_EQ(GetWindowLongW(tooltip, GWL_EXSTYLE), LONG(WS_EX_TOPMOST));
    EXPECT_EQ(SetWindowLongW(owner_, GWL_EXSTYLE, WS_EX_LAYOUTRTL), 0);
    EXPECT_EQ(GetWindowLongW(owner_, GWL_EXSTYLE), LONG(WS_EX_LAYOUTRTL));
    // Cleared so the test can see that the bad index -21 sets ERROR_INVALID_INDEX. A handle that
    // names no window then gives ERROR_INVALID_WINDOW_HANDLE.
    SetLastError(0);
    EXPECT_EQ(GetWindowLongW(owner_, -21), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_INDEX));
    EXPECT_EQ(GetWindowLongW(reinterpret_cast<HWND>(0x7ffffff0), GWL_STYLE), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));

    // The limit is large enough that the callback never stops the walk, so EnumWindows returns
    // TRUE and every window is visited.
    Walk all{{}, 1000000};
    EXPECT_TRUE(EnumWindows(walkWindows, reinterpret_cast<LPARAM>(&all)));
    EXPECT_NE(std::find(all.seen.begin(), all.seen.end(), owner_), all.seen.end());
    EXPECT_NE(std::find(all.seen.begin(), all.seen.end(), tooltip), all.seen.end());
    Walk first{{}, 1};
    EXPECT_FALSE(EnumWindows(walkWindows, reinterpret_cast<LPARAM>(&first)));
    EXPECT_EQ(first.seen.size(), 1u);

    PAINTSTRUCT paint{};
    EXPECT_NE(BeginPaint(tooltip, &paint), nullptr);
    // The paint rectangle covers the window's 10-pixel width.
    EXPECT_EQ(paint.rcPaint.right, 10);
    EXPECT_TRUE(EndPaint(tooltip, &paint));
    DestroyWindow(tooltip);
}

TEST_F(ShellMenusTest, SystemParametersAreKeptForTheSession) {
    // cbSize must equal the struct size; wrongSize's cbSize is 4 larger, so that get is refused.
    ANIMATIONINFO animation{sizeof animation, 0};
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETANIMATION, sizeof animation, &animation, 0));
    EXPECT_EQ(animation.iMinAnimate, 1); // on at first
    animation.iMinAnimate = 0;
    ASSERT_TRUE(SystemParametersInfoW(SPI_SETANIMATION, sizeof animation, &animation, 0));
    // Seeded with 7 so the next get must overwrite it; reading 0 shows the set was kept.
    animation.iMinAnimate = 7;
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETANIMATION, sizeof animation, &animation, 0));
    EXPECT_EQ(animation.iMinAnimate, 0);
    ANIMATIONINFO wrongSize{sizeof animation + 4, 0};
    EXPECT_FALSE(SystemParametersInfoW(SPI_GETANIMATION, sizeof animation, &wrongSize, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    struct Switch {
        UINT get;
        UINT set;
    } switches[] = {{SPI_GETMENUANIMATION, SPI_SETMENUANIMATION},
                    {SPI_GETTOOLTIPANIMATION, SPI_SETTOOLTIPANIMATION},
                    {SPI_GETTOOLTIPFADE, SPI_SETTOOLTIPFADE}};
    for (const Switch& s : switches) {
        BOOL on = FALSE;
        ASSERT_TRUE(SystemParametersInfoW(s.get, 0, &on, 0)) << s.get;
        EXPECT_TRUE(on) << s.get;
        // The set actions take the new BOOL in pvParam itself, while the get actions write through
        // the pointer.
        ASSERT_TRUE(SystemParametersInfoW(s.set, 0, reinterpret_cast<PVOID>(FALSE), SPIF_SENDCHANGE));
        ASSERT_TRUE(SystemParametersInfoW(s.get, 0, &on, 0));
        EXPECT_FALSE(on) << s.get;
    }
    // An action it does not know is refused.
    EXPECT_FALSE(SystemParametersInfoW(0x7777, 0, nullptr, 0));
}

TEST_F(ShellMenusTest, TaskbarCreatedReachesTopLevelWindowsAndTheIconsAreGone) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = owner_;
    data.uID = 100;
    data.uFlags = NIF_TIP;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    // Adding the same window and id twice fails.
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data)); // already there

    // After the taskbar is re-created, owner_ gets the registered TaskbarCreated message once the
    // queue runs. Its icon is gone, so adding it again succeeds.
    EXPECT_GE(CompatWin32_TaskbarCreated(), 1u);
    pump();
    const UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(received()[0].message, taskbarCreated);
    EXPECT_TRUE(Shell_NotifyIconW(NIM_ADD, &data)); // the new taskbar has none
    Shell_NotifyIconW(NIM_DELETE, &data);
}

TEST_F(ShellMenusTest, TheProgramsOwnFileNameNamesItsModule) {
    char path[4096];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    ASSERT_GT(length, 0u);
    ASSERT_EQ(std::strlen(path), length);
    // Takes the base name after the last '/', or the whole path if there is none.
    const char* slash = std::strrchr(path, '/');
    const std::string base = slash ? slash + 1 : path;
    std::string upper = base;
    // Upper-cases ASCII letters only, enough to show that module names match regardless of case.
    for (char& c : upper)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);

    // The base name, the upper-case name and the full path all give the program's own handle; one
    // extra char gives null.
    EXPECT_EQ(GetModuleHandleA(base.c_str()), GetModuleHandleW(nullptr));
    EXPECT_EQ(GetModuleHandleA(upper.c_str()), GetModuleHandleW(nullptr));
    EXPECT_EQ(GetModuleHandleA(path), GetModuleHandleW(nullptr));
    EXPECT_EQ(GetModuleHandleA((base + "x").c_str()), nullptr);

    char small[4];
    // A 4-byte buffer gets the name cut short and null-terminated in its last byte. The call
    // returns the buffer size and sets ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), DWORD(sizeof small));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(small[3], '\0');
}

TEST_F(ShellMenusTest, AnsiKeyEnumerationAndDeletion) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\MenusTest\\Beta", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\MenusTest\\Alpha", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\MenusTest", 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    char name[256];
    DWORD length = sizeof name;
    ASSERT_EQ(RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // Index 0 is Alpha, though Beta was created first.
    EXPECT_STREQ(name, "Alpha");
    EXPECT_EQ(length, 5u);
    // A length of 3 is too small for "Beta", which needs five chars with its null, so the call
    // gives ERROR_MORE_DATA.
    length = 3;
    EXPECT_EQ(RegEnumKeyExA(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    length = sizeof name;
    // Index 2 is past the two subkeys.
    EXPECT_EQ(RegEnumKeyExA(key, 2, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegDeleteKeyA(key, "Alpha"), ERROR_SUCCESS);
    // The second delete finds nothing.
    EXPECT_EQ(RegDeleteKeyA(key, "Alpha"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
    // Removes what is left, Beta included, so the next run starts empty.
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\MenusTest"), ERROR_SUCCESS);
}

TEST(CaseInsensitiveCompare, FoldsLettersOnly) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"x.EXE", "x.exe", 0}, {".Exe", ".exe", 0}, {"abc", "abd", -1},
        {"abc", "ab", 1},      {"", "", 0},          {"[", "a", -1}, // '[' is after 'Z', before 'a'
    };
    for (const Case& c : cases) {
        const int r = _stricmp(c.a, c.b);
        // Maps any result to -1, 0 or 1, since only the sign of a compare is defined.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b;
        std::wstring wa(c.a, c.a + std::strlen(c.a)), wb(c.b, c.b + std::strlen(c.b));
        const int w = _wcsicmp(wa.c_str(), wb.c_str());
        EXPECT_EQ((w > 0) - (w < 0), c.sign) << c.a << " " << c.b;
    }
    // The wide form folds beyond ASCII too: Ä and ä compare equal.
    EXPECT_EQ(_wcsicmp(L"\u00C4RGER", L"\u00E4rger"), 0);
}

} // namespace
