// Window classes and windows: creation and destruction, lookup by class and
// title (also across processes of the same user), window text, and the
// simulated visual state (shown, minimised, foreground, focus).
#pragma once

#include <win32/types.h>

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);

typedef struct tagWNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
} WNDCLASSEXW, *PWNDCLASSEXW, *LPWNDCLASSEXW;

typedef struct tagCREATESTRUCTW {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
} CREATESTRUCTW, *LPCREATESTRUCTW;

// Parent of message-only windows.
#define HWND_MESSAGE ((HWND)(LONG_PTR)-3)
#define HWND_TOP ((HWND)0)
#define HWND_BOTTOM ((HWND)1)
#define HWND_TOPMOST ((HWND)(LONG_PTR)-1)
#define HWND_NOTOPMOST ((HWND)(LONG_PTR)-2)

#define MAKEINTATOM(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)

#define CW_USEDEFAULT ((int)0x80000000)

#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_MINIMIZE 0x20000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CLIPSIBLINGS 0x04000000L
#define WS_CLIPCHILDREN 0x02000000L
#define WS_MAXIMIZE 0x01000000L
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
#define WS_OVERLAPPEDWINDOW                                                                        \
    (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define WS_EX_TOPMOST 0x00000008L
#define WS_EX_TOOLWINDOW 0x00000080L
#define WS_EX_APPWINDOW 0x00040000L

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10
#define SW_FORCEMINIMIZE 11

WIN32_API ATOM RegisterClassExW(const WNDCLASSEXW* lpwcx);
WIN32_API BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);
WIN32_API HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName,
                               DWORD dwStyle, int X, int Y, int nWidth, int nHeight,
                               HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
#define CreateWindowW(cls, name, style, x, y, w, h, parent, menu, inst, param)                     \
    CreateWindowExW(0L, cls, name, style, x, y, w, h, parent, menu, inst, param)
WIN32_API BOOL DestroyWindow(HWND hWnd);
WIN32_API LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
WIN32_API BOOL IsWindow(HWND hWnd);
WIN32_API DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);
WIN32_API HWND GetParent(HWND hWnd);
// The desktop window: one fixed handle per machine, never null. It is no
// window of this process (IsWindow answers FALSE).
WIN32_API HWND GetDesktopWindow(void);
WIN32_API BOOL IsChild(HWND hWndParent, HWND hWnd);

WIN32_API BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString);
WIN32_API int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount);
WIN32_API int GetWindowTextLengthW(HWND hWnd);
WIN32_API int GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount);

// Top-level windows when hWndParent is null, message-only windows when it is
// HWND_MESSAGE, otherwise the children of hWndParent in creation order.
// Null class or title matches any; names compare without regard to case.
// This process's windows come first, then those of the user's other
// processes in handle order. Lookups of other processes' windows (these,
// IsWindow, GetWindowThreadProcessId, GetClassNameW, GetWindowTextW) read a
// table the user's processes share and never wait for those processes: a
// hung or stopped process's windows are windows still; those of a process
// that ended are gone.
WIN32_API HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName);
WIN32_API HWND FindWindowExW(HWND hWndParent, HWND hWndChildAfter, LPCWSTR lpszClass,
                             LPCWSTR lpszWindow);

// Calls lpEnumFunc for every descendant of hWndParent (a window of this
// process): each child in creation order, followed by its own descendants,
// until the callback answers FALSE. The windows are those there when the
// call begins: one made meanwhile is not visited, one destroyed before its
// turn is passed over. FALSE with ERROR_INVALID_WINDOW_HANDLE for a parent
// that is no window of this process (null included), with
// ERROR_INVALID_PARAMETER for a null callback; otherwise TRUE.
typedef BOOL(CALLBACK* WNDENUMPROC)(HWND hwnd, LPARAM lParam);
WIN32_API BOOL EnumChildWindows(HWND hWndParent, WNDENUMPROC lpEnumFunc, LPARAM lParam);

// Visual state. There is no display here: these change and report the
// window's simulated state, which tests read through <win32/control.h>.
WIN32_API BOOL ShowWindow(HWND hWnd, int nCmdShow);
WIN32_API BOOL IsWindowVisible(HWND hWnd);
WIN32_API BOOL IsIconic(HWND hWnd);
WIN32_API BOOL SetForegroundWindow(HWND hWnd);
WIN32_API HWND GetForegroundWindow(void);
WIN32_API BOOL BringWindowToTop(HWND hWnd);
WIN32_API HWND SetFocus(HWND hWnd);
WIN32_API HWND GetFocus(void);
WIN32_API BOOL AttachThreadInput(DWORD idAttach, DWORD idAttachTo, BOOL fAttach);

// Geometry. A window has the rectangle it was created with (CW_USEDEFAULT
// places it at 0,0 with no size) until SetWindowPos moves or sizes it.
#define HWND_TOP ((HWND)0)
#define HWND_BOTTOM ((HWND)1)
#define HWND_TOPMOST ((HWND)(LONG_PTR)-1)
#define HWND_NOTOPMOST ((HWND)(LONG_PTR)-2)

#define SWP_NOSIZE 0x0001
#define SWP_NOMOVE 0x0002
#define SWP_NOZORDER 0x0004
#define SWP_NOREDRAW 0x0008
#define SWP_NOACTIVATE 0x0010
#define SWP_FRAMECHANGED 0x0020
#define SWP_SHOWWINDOW 0x0040
#define SWP_HIDEWINDOW 0x0080
#define SWP_NOOWNERZORDER 0x0200

// HWND_TOPMOST makes the window topmost, HWND_NOTOPMOST ends it, unless
// SWP_NOZORDER; SWP_SHOWWINDOW/SWP_HIDEWINDOW show or hide it. Windows of
// this process only.
WIN32_API BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy,
                            UINT uFlags);
// Screen coordinates, also of children (their parents' positions added).
WIN32_API BOOL GetWindowRect(HWND hWnd, LPRECT lpRect);
// Without frames: the client area is the window's size, at 0,0.
WIN32_API BOOL GetClientRect(HWND hWnd, LPRECT lpRect);

#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CXICON 11
#define SM_CYICON 12
#define SM_CXSMICON 49
#define SM_CYSMICON 50
#define SM_XVIRTUALSCREEN 76
#define SM_YVIRTUALSCREEN 77
#define SM_CXVIRTUALSCREEN 78
#define SM_CYVIRTUALSCREEN 79
#define SM_CMONITORS 80

// One monitor at 0,0, sized by the machine settings screen.width and
// screen.height (1920 x 1080); icons 32 and 16 pixels. 0 for other indexes.
WIN32_API int GetSystemMetrics(int nIndex);

// A child's control id is the hMenu it was created with. Direct children only.
WIN32_API HWND GetDlgItem(HWND hDlg, int nIDDlgItem);
WIN32_API int GetDlgCtrlID(HWND hWnd);
#ifndef ERROR_CONTROL_ID_NOT_FOUND
#define ERROR_CONTROL_ID_NOT_FOUND 1421L
#endif

#ifndef ERROR_CLASS_HAS_WINDOWS
#define ERROR_CLASS_HAS_WINDOWS 1412L
#endif
#ifndef ERROR_TLW_WITH_WSCHILD
#define ERROR_TLW_WITH_WSCHILD 1406L
#endif

// Every top-level window as FindWindowExW(nullptr, ...) walks them (this
// process's first, then other processes'), until the callback answers FALSE.
typedef BOOL(CALLBACK* WNDENUMPROC)(HWND, LPARAM);
WIN32_API BOOL EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam);

// Styles as created, changed by SetWindowLongW. Windows of this process
// only: another process's window fails with ERROR_ACCESS_DENIED (0).
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define WS_EX_TRANSPARENT 0x00000020L
#define WS_EX_LAYERED 0x00080000L
#define WS_EX_LAYOUTRTL 0x00400000L
// The previous value; 0 on failure (ERROR_INVALID_INDEX for other indexes).
WIN32_API LONG GetWindowLongW(HWND hWnd, int nIndex);
WIN32_API LONG SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong);
#ifndef ERROR_INVALID_INDEX
#define ERROR_INVALID_INDEX 1413L
#endif

// Class styles, the system colours' brushes (COLOR_* + 1) and system commands.
#define CS_VREDRAW 0x0001
#define CS_HREDRAW 0x0002
#define COLOR_WINDOW 5
#define SC_MINIMIZE 0xF020
#define SC_CLOSE 0xF060
