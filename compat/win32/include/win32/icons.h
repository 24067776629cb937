// Icons: made from a module's icon resources (RT_GROUP_ICON) and set on
// windows with WM_SETICON. Nothing is drawn: an icon remembers the module
// and resource it came from and its size (CompatWin32_GetIconInfo).
#pragma once

#include <win32/resources.h>
#include <win32/types.h>

#define IMAGE_BITMAP 0
#define IMAGE_ICON 1
#define IMAGE_CURSOR 2

#define LR_DEFAULTCOLOR 0x0000
#define LR_DEFAULTSIZE 0x0040
#define LR_SHARED 0x8000

// Only IMAGE_ICON. A zero size is the system's icon size with
// LR_DEFAULTSIZE and otherwise too (the resource's pictures are not read).
// LR_SHARED gives the one icon of that module, name and size, which
// DestroyIcon leaves alone. Null with ERROR_RESOURCE_TYPE_NOT_FOUND or
// ERROR_RESOURCE_NAME_NOT_FOUND when the module has no such icon.
WIN32_API HANDLE WINAPI LoadImageW(HINSTANCE module, LPCWSTR name, UINT type, int cx, int cy,
                                   UINT flags);
// The system's standard icon and cursor, for a window class.
#define IDI_APPLICATION MAKEINTRESOURCEW(32512)
#define IDC_ARROW MAKEINTRESOURCEW(32512)

// LoadImageW with the system's icon size and LR_SHARED. Without a module,
// IDI_APPLICATION is the system's application icon (module null, id 32512
// in CompatWin32_GetIconInfo), the same handle each time.
WIN32_API HICON WINAPI LoadIconW(HINSTANCE module, LPCWSTR name);
// Only the standard arrow: LoadCursorW(nullptr, IDC_ARROW) gives the same
// shared handle each time. Anything else is null with
// ERROR_RESOURCE_NAME_NOT_FOUND (a module's cursor resources are not read).
WIN32_API HCURSOR WINAPI LoadCursorW(HINSTANCE module, LPCWSTR name);
WIN32_API BOOL WINAPI DestroyIcon(HICON icon);
