// Popup menus, the cursor position and painting. There is no display: a
// tracked menu shows nothing; which item the user picks is chosen in advance
// through <win32/control.h>, and the owner then gets its WM_COMMAND as on
// Windows. Menus are handles of the process that made them.
#pragma once

#include <win32/types.h>
#include <win32/winerror.h>

#define MF_STRING 0x00000000L
#define MF_ENABLED 0x00000000L
#define MF_UNCHECKED 0x00000000L
#define MF_BYCOMMAND 0x00000000L
#define MF_GRAYED 0x00000001L
#define MF_DISABLED 0x00000002L
#define MF_CHECKED 0x00000008L
#define MF_BYPOSITION 0x00000400L
#define MF_SEPARATOR 0x00000800L

#define TPM_LEFTALIGN 0x0000L
#define TPM_CENTERALIGN 0x0004L
#define TPM_RIGHTALIGN 0x0008L
#define TPM_TOPALIGN 0x0000L
#define TPM_VCENTERALIGN 0x0010L
#define TPM_BOTTOMALIGN 0x0020L
#define TPM_NONOTIFY 0x0080L
#define TPM_RETURNCMD 0x0100L
#define TPM_LEFTBUTTON 0x0000L
#define TPM_RIGHTBUTTON 0x0002L

#ifndef ERROR_INVALID_MENU_HANDLE
#define ERROR_INVALID_MENU_HANDLE 1401L
#endif

WIN32_API HMENU WINAPI CreatePopupMenu(void);
WIN32_API BOOL WINAPI DestroyMenu(HMENU hMenu);
// MF_STRING (with MF_GRAYED, MF_DISABLED, MF_CHECKED) or MF_SEPARATOR, at
// the end of the menu; uIDNewItem is the item's command identifier.
WIN32_API BOOL WINAPI AppendMenuW(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem);
// By command (the first item with that identifier) or by position. The
// item's previous check state (MF_CHECKED or MF_UNCHECKED), or (DWORD)-1
// when the menu has no such item.
WIN32_API DWORD WINAPI CheckMenuItem(HMENU hMenu, UINT uIDCheckItem, UINT uCheck);
// The item's flags (MF_GRAYED, MF_DISABLED, MF_CHECKED, MF_SEPARATOR), or
// (UINT)-1 when the menu has no such item.
WIN32_API UINT WINAPI GetMenuState(HMENU hMenu, UINT uId, UINT uFlags);
WIN32_API int WINAPI GetMenuItemCount(HMENU hMenu);
// Shows nothing and returns at once. The item the test chose
// (CompatWin32_ChooseMenuItem) is picked when the menu holds it enabled:
// with TPM_RETURNCMD its identifier is returned, otherwise WM_COMMAND with
// it is posted to hWnd and the result is TRUE. Nothing picked: 0 (and TRUE
// without TPM_RETURNCMD).
WIN32_API BOOL WINAPI TrackPopupMenu(HMENU hMenu, UINT uFlags, int x, int y, int nReserved,
                                     HWND hWnd, const RECT* prcRect);

// The cursor's position in screen coordinates: where the test put it
// (CompatWin32_SetCursorPos), 0,0 at first.
WIN32_API BOOL WINAPI GetCursorPos(LPPOINT lpPoint);

typedef struct tagPAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
    BOOL fRestore;
    BOOL fIncUpdate;
    BYTE rgbReserved[32];
} PAINTSTRUCT, *LPPAINTSTRUCT;

// Nothing is drawn: BeginPaint fills the structure with a device context
// that serves no drawing and the window's client rectangle.
WIN32_API HDC WINAPI BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint);
WIN32_API BOOL WINAPI EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint);
