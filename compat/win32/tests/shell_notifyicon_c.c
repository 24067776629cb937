/* A C caller of <windows.h> and <shellapi.h>: a tray icon added with the
 * structure's own size, given a balloon, and removed. */
#include <windows.h>
#include <shellapi.h>

#include <string.h>

/* Returns the three results as bits: 1 added, 2 balloon shown, 4 removed. */
int shell_notifyicon_c_roundtrip(HWND window, UINT id) {
    NOTIFYICONDATAW data;
    int results = 0;
    memset(&data, 0, sizeof data);
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = id;
    data.uFlags = NIF_MESSAGE | NIF_TIP;
    data.uCallbackMessage = WM_USER + 1;
    data.szTip[0] = L'C';
    if (Shell_NotifyIconW(NIM_ADD, &data))
        results |= 1;
    data.uFlags = NIF_INFO;
    data.szInfo[0] = L'!';
    data.dwInfoFlags = NIIF_INFO;
    if (Shell_NotifyIconW(NIM_MODIFY, &data))
        results |= 2;
    if (Shell_NotifyIconW(NIM_DELETE, &data))
        results |= 4;
    return results;
}
