// Message boxes: MessageBoxW shows nothing here; it answers at once as if
// the user had pressed the box's first button, and each box is recorded so
// that tests can see what the user would have been shown.
#pragma once

#include <win32/types.h>

#define MB_OK 0x00000000L
#define MB_OKCANCEL 0x00000001L
#define MB_YESNO 0x00000004L
#define MB_ICONERROR 0x00000010L
#define MB_ICONWARNING 0x00000030L
#define MB_ICONINFORMATION 0x00000040L

#define IDOK 1
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7

// IDOK for MB_OK and MB_OKCANCEL, IDYES for MB_YESNO; 0 for a style it
// does not know.
WIN32_API int WINAPI MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
