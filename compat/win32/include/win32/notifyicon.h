// The notification area of the taskbar: Shell_NotifyIconW adds, changes
// and removes a program's icons there, with their tips and balloons.
//
// Nothing is shown here. The icons a process added are kept (so that
// adding one twice, or changing or removing one that is not there, fails
// as on Windows), and every call is recorded with the data as passed and
// its result; tests read the calls through <win32/control.h>. An icon is
// named by its window and identifier, or by guidItem when NIF_GUID is set
// and guidItem is not all zero.
#pragma once

#include <win32/guid.h>
#include <win32/types.h>

#define NIM_ADD 0x00000000
#define NIM_MODIFY 0x00000001
#define NIM_DELETE 0x00000002

#define NIF_MESSAGE 0x00000001
#define NIF_ICON 0x00000002
#define NIF_TIP 0x00000004
#define NIF_STATE 0x00000008
#define NIF_INFO 0x00000010
#define NIF_GUID 0x00000020

#define NIS_HIDDEN 0x00000001
#define NIS_SHAREDICON 0x00000002

#define NIIF_NONE 0x00000000
#define NIIF_INFO 0x00000001
#define NIIF_WARNING 0x00000002
#define NIIF_ERROR 0x00000003
#define NIIF_USER 0x00000004
#define NIIF_NOSOUND 0x00000010
#define NIIF_LARGE_ICON 0x00000020

#define NOTIFYICON_VERSION 3

typedef struct _NOTIFYICONDATAW {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    WCHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    WCHAR szInfo[256];
    union {
        UINT uTimeout;
        UINT uVersion;
    };
    WCHAR szInfoTitle[64];
    DWORD dwInfoFlags;
    GUID guidItem;
    HICON hBalloonIcon;
} NOTIFYICONDATAW, *PNOTIFYICONDATAW;

// The sizes of the structure's earlier versions, for cbSize: a 64-character
// tip and no more; up to the balloon's flags; up to guidItem. A field
// beyond cbSize is not read.
#define NOTIFYICONDATAW_V1_SIZE offsetof(NOTIFYICONDATAW, szTip[64])
#define NOTIFYICONDATAW_V2_SIZE offsetof(NOTIFYICONDATAW, guidItem)
#define NOTIFYICONDATAW_V3_SIZE offsetof(NOTIFYICONDATAW, hBalloonIcon)

// NIM_ADD: a new icon (FALSE when it is there already). NIM_MODIFY: the
// fields its uFlags name change, the others stay (FALSE when it is not
// there). NIM_DELETE: removes it (FALSE when it is not there). FALSE with
// ERROR_INVALID_PARAMETER for a null lpData, a cbSize that is none of
// the four sizes above, or another message.
WIN32_API BOOL WINAPI Shell_NotifyIconW(DWORD dwMessage, PNOTIFYICONDATAW lpData);
