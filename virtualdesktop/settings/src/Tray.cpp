// Tray.cpp - the tray window, its icon and menu, the language and the
// animation switch-off.
#include "Tray.h"

#include "AgentLog.h"
#include "DevicePicker.h"
#include "LocalizedStrings.h"

#include <atomic>
#include <string>
#include <vector>

using dovrelsettings::agentLogger;

namespace {

// Size in WCHARs of the title and class-name buffers. LoadStringW cuts a longer string to fit and
// terminates it.
constexpr int kTitleLength = 100;
// szTip holds 128 WCHARs, so 127 characters leave room for the terminator.
constexpr size_t kTipLength = 127;
constexpr UINT kTrayFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;

// The process's only tray state, reached through tray() by every thread that uses the tray.
struct TrayState {
    TrayState() { InitializeCriticalSection(&iconLock); }
    HINSTANCE instance = nullptr;
    WCHAR title[kTitleLength] = {};
    WCHAR className[kTitleLength] = {};
    // Made and destroyed on the user-interface thread, read by the COM workers.
    std::atomic<HWND> window{nullptr};
    HMENU menu = nullptr; // user-interface thread only
    // The registered TaskbarCreated message number; it stays 0 until WM_CREATE, and WndProc
    // ignores it while it is 0.
    UINT taskbarCreated = 0;
    CRITICAL_SECTION iconLock;
    NOTIFYICONDATAW iconData{}; // under iconLock
    DevicePicker* picker = nullptr;
    // Set by endUserInterfaceThread: the thread's loops end for good.
    std::atomic<bool> ending{false};
};

TrayState& tray() {
    // Allocated on first use and never freed. The function-local static makes that first
    // construction happen once, even when several threads call at the same time.
    static TrayState* state = new TrayState;
    return *state;
}

// Primary languages laid out right to left: Arabic and Hebrew.
bool rightToLeft(LANGID language) {
    // The low ten bits are the primary language, as PRIMARYLANGID takes them. For example, 0x0401
    // gives 0x01, which is right to left, and 0x0409 gives 0x09, which is not.
    const WORD primary = language & 0x3FF;
    return primary == 0x01 || primary == 0x0D;
}

void applyLayout(HWND window, bool rtl) {
    const LONG style = GetWindowLongW(window, GWL_EXSTYLE);
    // Only the WS_EX_LAYOUTRTL bit changes, and SetWindowLongW is skipped when the style already
    // has the wanted bit.
    const LONG wanted = rtl ? (style | WS_EX_LAYOUTRTL) : (style & ~LONG(WS_EX_LAYOUTRTL));
    if (wanted != style)
        SetWindowLongW(window, GWL_EXSTYLE, wanted);
}

// The tip (string 110) into the icon data, cut to its field. iconLock held.
void loadTip(NOTIFYICONDATAW& data) {
    std::wstring tip = loadLocalizedString(IDS_TRAY_TIP);
    // For example, a 200-character tip keeps its first 127 characters, and the terminator goes at
    // index 127.
    if (tip.size() > kTipLength)
        tip.resize(kTipLength);
    tip.copy(data.szTip, tip.size());
    data.szTip[tip.size()] = L'\0';
}

// Adds the icon with its message, icon and tip, as at the start and after
// the taskbar is re-created.
void addTrayIcon() {
    TrayState& t = tray();
    EnterCriticalSection(&t.iconLock);
    // The flags are set back to all three because SetLocale leaves uFlags at NIF_TIP.
    t.iconData.uFlags = kTrayFlags;
    const BOOL result = Shell_NotifyIconW(NIM_ADD, &t.iconData);
    LeaveCriticalSection(&t.iconLock);
    LOG4CXX_ERROR(agentLogger(), "Shell_NotifyIcon returned with value: " << result);
}

// The size of NOTIFYICONDATAW that the system understands: the whole
// structure from version 6.0 on, the version-3 layout before.
DWORD notifyIconDataSize() {
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    // A failing GetVersionExW falls through to the full structure size.
    if (GetVersionExW(&version) && version.dwMajorVersion < 6)
        return NOTIFYICONDATAW_V3_SIZE;
    return sizeof(NOTIFYICONDATAW);
}

void appendHeader(HMENU menu, UINT stringId) {
    // Every header shares IDM_HEADER (209), which lies below IDM_FIRST_DEVICE. A header therefore
    // never reaches the device branch of WndProc, and it is grayed as well.
    AppendMenuW(menu, MF_STRING | MF_GRAYED, IDM_HEADER, loadLocalizedString(stringId).c_str());
}

void appendSeparator(HMENU menu) {
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
}

// Translates and dispatches this thread's messages until WM_QUIT; its code.
DWORD runMessageLoop() {
    MSG msg;
    for (;;) {
        // GetMessageW returns 0 for WM_QUIT and -1 on error. After an error the loop logs and
        // tries again instead of ending.
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0)
            break;
        if (got == -1) {
            LOG4CXX_ERROR(agentLogger(), "(UIProc) GetMessage Error! Returned: " << got);
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // After the loop, msg holds WM_QUIT, whose wParam is the code given to PostQuitMessage or
    // posted by endUserInterfaceThread (0 in both cases in this file).
    return static_cast<DWORD>(msg.wParam);
}

} // namespace

// Changes to the returned data must be made while holding trayIconLock().
NOTIFYICONDATAW& trayIconData() {
    return tray().iconData;
}
CRITICAL_SECTION* trayIconLock() {
    return &tray().iconLock;
}
DevicePicker* trayDevicePicker() {
    return tray().picker;
}
HWND trayWindow() {
    return tray().window;
}
HMENU trayPopupMenu() {
    return tray().menu;
}

DWORD WINAPI UIProc(LPVOID args) {
    const auto* start = static_cast<const UIProcArgs*>(args);
    TrayState& t = tray();
    // The title and class name are loaded before the class is registered and the window made,
    // since both use them.
    LoadStringW(start->instance, IDS_APP_TITLE, t.title, kTitleLength);
    LoadStringW(start->instance, IDC_TRAYICONTEST, t.className, kTitleLength);
    registerTrayWindowClass(start->instance);
    // InitInstance has already made the device picker when the window fails, so
    // agentUserInterfaceThread still finds a picker to serve.
    if (!InitInstance(start->instance))
        return 0;
    return runMessageLoop();
}

DWORD WINAPI agentUserInterfaceThread(LPVOID args) {
    const DWORD code = UIProc(args);
    TrayState& t = tray();
    // ending is false when the tray ended its own loop: through the exit command, through
    // WM_DESTROY, or because the window could not be made. ending is true when
    // endUserInterfaceThread's WM_QUIT ended it, and then no second loop runs.
    if (!t.ending.load() && t.picker) {
        // The tray is gone, the agent is not: the picker keeps its streams,
        // and the plug-in reaches it through its message window.
        LOG4CXX_DEBUG(agentLogger(), "The tray has ended; the device picker goes on");
        // This loop has no tray window and runs until endUserInterfaceThread posts WM_QUIT.
        runMessageLoop();
    }
    // releaseTray runs on this thread because the window and the menu it destroys belong to it.
    releaseTray();
    return code;
}

void endUserInterfaceThread(HANDLE thread) {
    if (!thread)
        return;
    // ending is set before the first WM_QUIT, so a loop ended by that quit does not start
    // agentUserInterfaceThread's second loop.
    tray().ending.store(true);
    // WM_QUIT ends whichever loop runs; a thread still making its window
    // has no queue yet, and is asked again until it ends.
    const DWORD id = GetThreadId(thread);
    // PostThreadMessageW does nothing for a thread without a message queue yet, so the quit is
    // posted again every 50 ms until the thread has ended.
    while (WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) {
        PostThreadMessageW(id, WM_QUIT, 0, 0);
        WaitForSingleObject(thread, 50);
    }
    // The handle is closed here, and the caller must not use it afterwards.
    CloseHandle(thread);
}

ATOM registerTrayWindowClass(HINSTANCE instance) {
    TrayState& t = tray();
    // The class name is loaded here when registration comes before UIProc has loaded it.
    if (!t.className[0])
        LoadStringW(instance, IDC_TRAYICONTEST, t.className, kTitleLength);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = WndProc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_TRAYICONTEST));
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // The system-colour brush value is COLOR_WINDOW + 1 by the WNDCLASSEXW convention.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszClassName = t.className;
    wc.hIconSm = LoadIconW(instance, MAKEINTRESOURCEW(IDI_SMALL));
    return RegisterClassExW(&wc);
}

bool InitInstance(HINSTANCE instance) {
    TrayState& t = tray();
    // The picker is made before the window and survives a failed CreateWindowExW.
    t.picker = new DevicePicker();
    t.instance = instance;
    // The window is never shown; ShowWindow is called only to hide it.
    t.window = CreateWindowExW(0, t.className, t.title, WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU,
                               CW_USEDEFAULT, 0, CW_USEDEFAULT, 0, nullptr, nullptr, instance,
                               nullptr);
    if (!t.window)
        return false;
    // Here SetLocale runs on the window's own thread, so the layout is applied directly. The
    // language is stored before loadTip below, so the tip comes in it. szTip is still empty, so no
    // NIM_MODIFY is sent.
    SetLocale(GetUserDefaultLangID());

    HICON icon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_TRAY));
    EnterCriticalSection(&t.iconLock);
    t.iconData.cbSize = notifyIconDataSize();
    t.iconData.hWnd = t.window;
    t.iconData.uID = kTrayIconId;
    t.iconData.uFlags = kTrayFlags;
    t.iconData.uCallbackMessage = WM_TRAY_CALLBACK;
    t.iconData.hIcon = icon;
    loadTip(t.iconData);
    t.iconData.uVersion = NOTIFYICON_VERSION;
    t.iconData.hBalloonIcon = icon;
    LeaveCriticalSection(&t.iconLock);
    // The picker gets pointers into TrayState, which is never freed, so the pointers stay valid.
    // It must take iconLock to use them.
    t.picker->setTrayIconData(&t.iconData, &t.iconLock);
    // The lock is released before the add, and addTrayIcon takes it again itself.
    addTrayIcon();
    return true;
}

LRESULT CALLBACK WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    TrayState& t = tray();
    // The registered number is not a constant, so it is tested before the switch. It arrives when
    // the taskbar is re-created, and the icon must then be added again.
    if (t.taskbarCreated && message == t.taskbarCreated) {
        addTrayIcon();
        return 0;
    }
    switch (message) {
    case WM_CREATE:
        // RegisterWindowMessageW gives the same number for the same string in every process, so
        // the taskbar's broadcast matches this number.
        t.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
        return 0;
    case WM_DESTROY: {
        // Requests that come later find no tray window.
        HWND self = window;
        // The exchange clears the pointer only if it still names this window. When releaseTray has
        // already exchanged it to null, the pointer stays null.
        t.window.compare_exchange_strong(self, nullptr);
        EnterCriticalSection(&t.iconLock);
        const BOOL removed = Shell_NotifyIconW(NIM_DELETE, &t.iconData);
        LeaveCriticalSection(&t.iconLock);
        LOG4CXX_ERROR(agentLogger(), "Shell_NotifyIcon returned with value: " << removed);
        // The exit code 0 ends UIProc's loop.
        PostQuitMessage(0);
        return 0;
    }
    case WM_PAINT: {
        PAINTSTRUCT paint;
        BeginPaint(window, &paint);
        EndPaint(window, &paint);
        return 0;
    }
    case WM_COMMAND: {
        const UINT id = LOWORD(wParam);
        if (id == IDM_EXIT) {
            // DestroyWindow leads to WM_DESTROY, which removes the icon and posts the quit.
            DestroyWindow(window);
            return 0;
        }
        if (id == 32773 || id == 32774)
            return 0;
        // Only the identifiers of the 30 menu slots select a device, and
        // only those the current menu holds.
        if (id >= IDM_FIRST_DEVICE && id < IDM_FIRST_DEVICE + DevicePicker::kSlots && t.menu &&
            GetMenuState(t.menu, id, MF_BYCOMMAND) != UINT(-1)) {
            const int slot = static_cast<int>(id - IDM_FIRST_DEVICE);
            LOG4CXX_DEBUG(agentLogger(), "Device selected: " << slot);
            if (t.picker)
                t.picker->selectMenuSlot(slot);
            return 0;
        }
        break;
    }
    case WM_SYSCOMMAND:
        // Minimize and Close only hide the window, so the window and its icon stay.
        if (wParam == SC_MINIMIZE || wParam == SC_CLOSE) {
            ShowWindow(window, SW_HIDE);
            return 0;
        }
        break;
    case WM_TRAY_CALLBACK:
        // lParam is either a mouse message from the icon or kTrayOpenRequest from
        // triggerDeviceMenuAndSetForeground.
        switch (lParam) {
        case kTrayOpenRequest:
            // wParam carries the thread id of the requester from
            // triggerDeviceMenuAndSetForeground.
            tryToBecomeForeground(static_cast<unsigned long>(wParam));
            showDeviceMenu();
            return 0;
        case WM_LBUTTONUP:
            showDeviceMenu();
            return 0;
        case WM_LBUTTONDBLCLK:
        case WM_RBUTTONUP:
            // A double-click and a right-button release are taken here and open no menu.
            return 0;
        default:
            break;
        }
        break;
    case WM_TRAY_APPLY_LAYOUT:
        // SetLocale posts 1 for right to left and 0 for left to right.
        applyLayout(window, wParam != 0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

void showDeviceMenu() {
    TrayState& t = tray();
    // The previous menu is kept until now, after TrackPopupMenu returns, so WM_COMMAND can check a
    // chosen identifier against it.
    if (t.menu)
        DestroyMenu(t.menu);
    t.menu = CreatePopupMenu();
    // Without a picker, or before it has any device, the menu holds only the grayed loading line.
    if (!t.picker || t.picker->deviceCount() == 0)
        appendHeader(t.menu, IDS_LOADING_DEVICES);
    else
        buildDeviceMenu();
    // The owner is brought to the foreground first, so the popup closes when the user clicks
    // elsewhere.
    SetForegroundWindow(t.window);
    POINT cursor{};
    GetCursorPos(&cursor);
    // Without TPM_RETURNCMD, a chosen item comes to t.window as WM_COMMAND.
    TrackPopupMenu(t.menu, TPM_BOTTOMALIGN, cursor.x, cursor.y, 0, t.window, nullptr);
}

void buildDeviceMenu() {
    TrayState& t = tray();
    if (!t.picker || !t.menu)
        return;
    using Item = DeviceTable::MenuItem;
    // The picker's items keep their order; each header and separator appears where the picker
    // placed it.
    for (const Item& item : t.picker->menu()) {
        switch (item.kind) {
        case Item::Kind::Header:
            appendHeader(t.menu, item.text);
            break;
        case Item::Kind::Separator:
            appendSeparator(t.menu);
            break;
        case Item::Kind::Device: {
            // A copy is taken, so adjustModelName does not change the picker's item.
            std::wstring name = item.name;
            if (item.handsFree)
                DevicePicker::adjustModelName(name);
            // For example, slot 3 becomes 213, and WndProc turns 213 back into slot 3.
            const UINT id = IDM_FIRST_DEVICE + static_cast<UINT>(item.slot);
            AppendMenuW(t.menu, MF_STRING, id, name.c_str());
            if (item.checked)
                CheckMenuItem(t.menu, id, MF_BYCOMMAND | MF_CHECKED);
            break;
        }
        }
    }
}

void tryToBecomeForeground(unsigned long threadId) {
    TrayState& t = tray();
    // The tray's thread joins the requester's input state only for the SetForegroundWindow call,
    // then detaches. A failed attach is logged, and no foreground change is tried.
    const DWORD own = GetWindowThreadProcessId(t.window, nullptr);
    if (AttachThreadInput(own, threadId, TRUE)) {
        SetForegroundWindow(t.window);
        AttachThreadInput(own, threadId, FALSE);
    } else {
        LOG4CXX_ERROR(agentLogger(), "Failed to AttachThreadInput: " << GetLastError());
    }
}

void triggerDeviceMenuAndSetForeground(unsigned long threadId) {
    LOG4CXX_DEBUG(agentLogger(), "Showing Menu by request");
    // The atomic is read once into a local, since the UI thread may clear it at any moment.
    HWND window = tray().window;
    if (!window)
        return; // no tray window: there is no menu to open
    // The request is posted, not sent, so the calling worker does not wait for TrackPopupMenu. The
    // menu is also built on the thread that owns it.
    PostMessageW(window, WM_TRAY_CALLBACK, static_cast<WPARAM>(threadId), kTrayOpenRequest);
    PostMessageW(window, WM_NULL, 0, 0);
}

void SetLocale(unsigned short language) {
    TrayState& t = tray();
    const bool rtl = rightToLeft(language);
    // The window is read once, since WM_DESTROY or releaseTray may clear the atomic at the same
    // time.
    if (HWND window = t.window) {
        // The window belongs to the user-interface thread: another thread
        // asks it to change the layout.
        if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId())
            applyLayout(window, rtl);
        else
            PostMessageW(window, WM_TRAY_APPLY_LAYOUT, rtl ? 1 : 0, 0);
    }
    // Every later loadLocalizedString, on any thread, looks in this language's table.
    setLocalizedStringLanguage(language);
    LOG4CXX_DEBUG(agentLogger(), "Changing locale to: " << language);
    EnterCriticalSection(&t.iconLock);
    // An empty szTip means InitInstance has not filled the icon data yet, or releaseTray has
    // cleared it. In either case no icon exists to modify.
    if (t.iconData.szTip[0]) {
        t.iconData.uFlags = NIF_TIP;
        loadTip(t.iconData);
        Shell_NotifyIconW(NIM_MODIFY, &t.iconData);
    }
    LeaveCriticalSection(&t.iconLock);
}

DWORD DisableAnimationAndTransparency() {
    ANIMATIONINFO animation{};
    animation.cbSize = sizeof animation;
    // Returns the first failing call's error code, and 0 after all its steps.
    if (!SystemParametersInfoW(SPI_GETANIMATION, sizeof animation, &animation, 0)) {
        const DWORD error = GetLastError();
        LOG4CXX_ERROR(agentLogger(), "Failed to get Animation status error code: " << error);
        return error;
    }
    // The minimize and restore animation is switched off only when it is on.
    if (animation.iMinAnimate) {
        animation.iMinAnimate = 0;
        if (!SystemParametersInfoW(SPI_SETANIMATION, sizeof animation, &animation, 0)) {
            const DWORD error = GetLastError();
            LOG4CXX_ERROR(agentLogger(), "Failed to set animation error code:" << error);
            return error;
        }
    }
    BOOL tooltipAnimation = FALSE;
    if (!SystemParametersInfoW(SPI_GETTOOLTIPANIMATION, 0, &tooltipAnimation, 0)) {
        const DWORD error = GetLastError();
        LOG4CXX_ERROR(agentLogger(), "Failed to get tooltip animation status error code:" << error);
        return error;
    }
    // Menu animation, tooltip fade and tooltip animation are switched off together, but only when
    // tooltip animation is on. Their results are not checked.
    if (tooltipAnimation) {
        // These SPI_SET actions take the BOOL itself in the pointer parameter.
        SystemParametersInfoW(SPI_SETMENUANIMATION, 0, reinterpret_cast<PVOID>(FALSE), 0);
        SystemParametersInfoW(SPI_SETTOOLTIPFADE, 0, reinterpret_cast<PVOID>(FALSE), 0);
        SystemParametersInfoW(SPI_SETTOOLTIPANIMATION, 0, reinterpret_cast<PVOID>(FALSE), 0);
    }
    // Visits every top-level window. The callback returns TRUE, and so keeps going, for each
    // non-null window.
    EnumWindows(ClearTransparencyStylingFromTooltipWindows, 0);
    return 0;
}

BOOL CALLBACK ClearTransparencyStylingFromTooltipWindows(HWND window, LPARAM) {
    if (!window)
        return FALSE;
    static const WCHAR kTooltipClass[] = L"tooltips_class32";
    // kPrefix is 17 - 1 = 16, the class name without its terminator. For example,
    // "tooltips_class32" matches, and the shorter "tooltips_class" is skipped by the length test.
    constexpr int kPrefix = sizeof kTooltipClass / sizeof kTooltipClass[0] - 1;
    WCHAR className[256] = {};
    const int length = GetClassNameW(window, className, 256);
    if (length < kPrefix || std::wstring(className, kPrefix) != kTooltipClass)
        return TRUE;
    if (!(GetWindowLongW(window, GWL_STYLE) & WS_POPUP))
        return TRUE;
    const LONG ex = GetWindowLongW(window, GWL_EXSTYLE);
    if (ex & WS_EX_LAYERED) {
        // SetWindowLongW returns the previous style. That style contains WS_EX_LAYERED and so
        // cannot be 0, which makes 0 mean failure here.
        if (SetWindowLongW(window, GWL_EXSTYLE, ex & ~LONG(WS_EX_LAYERED | WS_EX_TRANSPARENT)) == 0)
            LOG4CXX_ERROR(agentLogger(), "Failed to replace an extended style ");
    }
    return TRUE;
}

void releaseTray() {
    TrayState& t = tray();
    // The exchange makes other threads see no window before it is destroyed. When WM_DESTROY has
    // already run, the exchange yields null and nothing is destroyed.
    if (HWND window = t.window.exchange(nullptr); window && IsWindow(window))
        DestroyWindow(window);
    if (t.menu)
        DestroyMenu(t.menu);
    t.menu = nullptr;
    // The picker holds a pointer to iconData, so it is deleted before the data is zeroed.
    delete t.picker;
    t.picker = nullptr;
    EnterCriticalSection(&t.iconLock);
    // Zeroing empties szTip, so a later SetLocale sends no NIM_MODIFY until InitInstance fills the
    // data again.
    t.iconData = NOTIFYICONDATAW{};
    LeaveCriticalSection(&t.iconLock);
    // ending is cleared so that a new user-interface thread runs both of its loops as before.
    t.ending.store(false);
}
