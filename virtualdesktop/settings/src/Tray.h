// Tray.h - the agent's user-interface thread: the hidden tray window, the
// notification-area icon, the device menu, the language of the texts and
// the switch-off of menu and tooltip animation.
//
// Threads: the user-interface thread owns the tray window, its popup menu
// and the device picker. The COM server's workers call SetLocale and
// triggerDeviceMenuAndSetForeground; the device picker's stream threads show
// balloons. Every change of the tray icon data and every Shell_NotifyIconW
// with it happens under the tray icon lock (trayIconLock), which the
// balloons take too; a window-style change asked for on another thread is
// posted to the user-interface thread.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include "DeviceTable.h" // the menu's texts

class DevicePicker;

// Resource identifiers of the program (the device menu's texts are in
// DeviceTable.h).
constexpr UINT IDS_APP_TITLE = 103;
constexpr UINT IDC_TRAYICONTEST = 109;
constexpr UINT IDS_TRAY_TIP = 110;
constexpr UINT IDS_LOADING_DEVICES = 117;
constexpr WORD IDI_TRAYICONTEST = 107;
constexpr WORD IDI_SMALL = 108;
constexpr WORD IDI_TRAY = 132;

// Menu and window identifiers.
constexpr UINT IDM_HEADER = 209;    // every grayed line
constexpr UINT IDM_FIRST_DEVICE = 210; // 210 + n: menu slot n
constexpr UINT IDM_EXIT = 105;
constexpr UINT kTrayIconId = 100;
constexpr UINT WM_TRAY_CALLBACK = WM_USER + 1;
// lParam of WM_TRAY_CALLBACK for an open request from the client.
constexpr LPARAM kTrayOpenRequest = 118;
// Posted to the tray window by SetLocale on another thread: wParam 1 lays
// the window out right to left, 0 left to right.
constexpr UINT WM_TRAY_APPLY_LAYOUT = WM_USER + 2;

struct UIProcArgs {
    HINSTANCE instance;
    int showCommand;
};

// The user-interface thread (`args` is a UIProcArgs*): the tray window and
// its message loop; the exit code of WM_QUIT, or 0 when the window could
// not be made.
DWORD WINAPI UIProc(LPVOID args);
ATOM registerTrayWindowClass(HINSTANCE instance);
// Makes the device picker and the tray window, sets the user's language
// and adds the icon. False when the window cannot be made.
bool InitInstance(HINSTANCE instance);
LRESULT CALLBACK WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void showDeviceMenu();
void buildDeviceMenu();
void tryToBecomeForeground(unsigned long threadId);
void triggerDeviceMenuAndSetForeground(unsigned long threadId);
void SetLocale(unsigned short language);
DWORD DisableAnimationAndTransparency();
BOOL CALLBACK ClearTransparencyStylingFromTooltipWindows(HWND window, LPARAM lParam);

// The process's tray state, read by the start-up and the device picker.
NOTIFYICONDATAW& trayIconData();
CRITICAL_SECTION* trayIconLock();
DevicePicker* trayDevicePicker();
HWND trayWindow();
HMENU trayPopupMenu();
// Destroys the tray window (when it still exists) and the device picker, on
// the user-interface thread, after its loop has ended.
void releaseTray();

// The agent's user-interface thread (`args` is a UIProcArgs*): UIProc. When
// the tray ends before the agent does (the exit command 105, or a window
// that could not be made), the device picker stays: the thread goes on
// serving its message window, without a tray, until endUserInterfaceThread.
// Then the tray's objects go, on this thread.
DWORD WINAPI agentUserInterfaceThread(LPVOID args);
// Ends that thread (its tray window, if any, with it) and waits for it; the
// handle is closed.
void endUserInterfaceThread(HANDLE thread);
