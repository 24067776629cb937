// Control of the simulated Internet Explorer and the test hooks of
// compat/browser: not Windows interfaces. Installers and tests use them;
// product code never does. C and C++; every name starts with CompatBrowser_.
//
// The browser's state is per process. Each browser object made through
// CLSID_InternetExplorer gets the next serial number (1 first) and its own
// top-level window of class "IEFrame", owned by the browser's own
// user-interface thread, so the window outlives the object and the thread
// that created it, as an Internet Explorer window outlives its automation
// clients. Once its window is closed an object fails every call with
// RPC_E_DISCONNECTED.
//
// The journal records, in order, what the live browser objects were asked
// to do: every navigation (its URL, its flags and whether any were given)
// and every change of a placement or bar property.
#pragma once

#include <windows.h>

#define BROWSER_API EXTERN_C __attribute__((visibility("default")))

typedef enum COMPAT_BROWSER_CALL {
    COMPAT_BROWSER_NAVIGATE = 1, // Navigate2; `value` holds the flags
    COMPAT_BROWSER_VISIBLE,      // put_Visible; `value` 1 or 0
    COMPAT_BROWSER_LEFT,         // put_Left and the others: `value` as given
    COMPAT_BROWSER_TOP,
    COMPAT_BROWSER_WIDTH,
    COMPAT_BROWSER_HEIGHT,
    COMPAT_BROWSER_ADDRESS_BAR, // `value` 1 or 0
    COMPAT_BROWSER_TOOL_BAR,
    COMPAT_BROWSER_MENU_BAR
} COMPAT_BROWSER_CALL;

typedef struct tagCOMPAT_BROWSER_EVENT {
    COMPAT_BROWSER_CALL call;
    UINT browser; // the object's serial number
    HWND window;  // its frame window
    LONG value;
    // Navigations: whether Flags held a number (VT_I4 and the like); an
    // empty Flags records 0 in `value` and FALSE here.
    BOOL flagsGiven;
    DWORD thread; // the thread that made the call
} COMPAT_BROWSER_EVENT;

// Registers the simulated browser as the in-process server of
// CLSID_InternetExplorer for the current user; DllRegisterServer does the
// same. Unregistering removes the class again (DllUnregisterServer), so that
// CoCreateInstance fails with REGDB_E_CLASSNOTREG.
BROWSER_API HRESULT CompatBrowser_RegisterServer(void);
BROWSER_API HRESULT CompatBrowser_UnregisterServer(void);

// How many journal entries there are, and the entry numbered `index` (0
// first) with its URL (navigations only, else empty; up to `count` WCHARs,
// terminated). FALSE when there is no such entry.
BROWSER_API UINT CompatBrowser_EventCount(void);
BROWSER_API BOOL CompatBrowser_EventAt(UINT index, COMPAT_BROWSER_EVENT* event, LPWSTR url,
                                       int count);
BROWSER_API void CompatBrowser_ClearJournal(void);

// How many browser objects have been made, and the frame window of the one
// with serial number `browser` (null when there is none; the handle of a
// closed window is no longer a window).
BROWSER_API UINT CompatBrowser_BrowserCount(void);
BROWSER_API HWND CompatBrowser_BrowserWindow(UINT browser);
// Browser objects not yet released, and frame windows still open.
BROWSER_API UINT CompatBrowser_LiveObjects(void);
BROWSER_API UINT CompatBrowser_OpenWindows(void);

// Closes a browser window as its user would (WM_CLOSE to the window, handled
// on the browser's thread); returns once the window is gone. FALSE when
// `window` is no open browser window.
BROWSER_API BOOL CompatBrowser_CloseWindow(HWND window);
// Closes every open browser window and clears the journal.
BROWSER_API void CompatBrowser_Reset(void);
