// The notification area: the icons this process added, kept in a table
// that answers Shell_NotifyIconW as the shell would, and a record of every
// call for tests.
#include <windows.h>

#include <win32/control.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace {

struct NotifyIconCall {
    DWORD message;
    NOTIFYICONDATAW data;
    BOOL result;
};

struct NotifyArea {
    std::mutex lock;
    std::vector<NOTIFYICONDATAW> icons; // as merged from the calls
    std::vector<NotifyIconCall> calls;
};

NotifyArea& notifyArea() {
    static NotifyArea* area = new NotifyArea;
    return *area;
}

bool knownNotifyIconSize(DWORD size) {
    return size == NOTIFYICONDATAW_V1_SIZE || size == NOTIFYICONDATAW_V2_SIZE ||
           size == NOTIFYICONDATAW_V3_SIZE || size == sizeof(NOTIFYICONDATAW);
}

bool namedByGuid(const NOTIFYICONDATAW& data) {
    return (data.uFlags & NIF_GUID) && data.cbSize >= NOTIFYICONDATAW_V3_SIZE &&
           data.guidItem != GUID_NULL;
}

bool sameNotifyIcon(const NOTIFYICONDATAW& icon, const NOTIFYICONDATAW& data) {
    if (namedByGuid(data))
        return namedByGuid(icon) && icon.guidItem == data.guidItem;
    return icon.hWnd == data.hWnd && icon.uID == data.uID;
}

// The fields that `data`'s flags name, into `icon`.
void mergeNotifyIcon(NOTIFYICONDATAW& icon, const NOTIFYICONDATAW& data) {
    if (data.uFlags & NIF_MESSAGE)
        icon.uCallbackMessage = data.uCallbackMessage;
    if (data.uFlags & NIF_ICON)
        icon.hIcon = data.hIcon;
    if (data.uFlags & NIF_TIP)
        std::memcpy(icon.szTip, data.szTip, sizeof icon.szTip);
    if (data.uFlags & NIF_STATE)
        icon.dwState = (icon.dwState & ~data.dwStateMask) | (data.dwState & data.dwStateMask);
    if (data.uFlags & NIF_INFO) {
        std::memcpy(icon.szInfo, data.szInfo, sizeof icon.szInfo);
        std::memcpy(icon.szInfoTitle, data.szInfoTitle, sizeof icon.szInfoTitle);
        icon.dwInfoFlags = data.dwInfoFlags;
        icon.uTimeout = data.uTimeout;
        icon.hBalloonIcon = data.hBalloonIcon;
    }
    icon.uFlags |= data.uFlags;
}

} // namespace

BOOL WINAPI Shell_NotifyIconW(DWORD dwMessage, PNOTIFYICONDATAW lpData) {
    // What the caller passed, read no further than its cbSize.
    NOTIFYICONDATAW data{};
    const bool valid = lpData && knownNotifyIconSize(lpData->cbSize) &&
                       (dwMessage == NIM_ADD || dwMessage == NIM_MODIFY ||
                        dwMessage == NIM_DELETE);
    if (lpData)
        std::memcpy(&data, lpData,
                    knownNotifyIconSize(lpData->cbSize) ? lpData->cbSize : sizeof(DWORD));

    NotifyArea& area = notifyArea();
    std::lock_guard<std::mutex> guard(area.lock);
    BOOL result = FALSE;
    if (valid) {
        auto found = area.icons.begin();
        while (found != area.icons.end() && !sameNotifyIcon(*found, data))
            ++found;
        const bool present = found != area.icons.end();
        if (dwMessage == NIM_ADD && !present) {
            NOTIFYICONDATAW icon{};
            icon.cbSize = data.cbSize;
            icon.hWnd = data.hWnd;
            icon.uID = data.uID;
            icon.guidItem = data.guidItem;
            mergeNotifyIcon(icon, data);
            area.icons.push_back(icon);
            result = TRUE;
        } else if (dwMessage == NIM_MODIFY && present) {
            mergeNotifyIcon(*found, data);
            result = TRUE;
        } else if (dwMessage == NIM_DELETE && present) {
            area.icons.erase(found);
            result = TRUE;
        }
    }
    area.calls.push_back({dwMessage, data, result});
    if (!valid)
        SetLastError(ERROR_INVALID_PARAMETER);
    return result;
}

UINT CompatWin32_NotifyIconCallCount(void) {
    NotifyArea& area = notifyArea();
    std::lock_guard<std::mutex> guard(area.lock);
    return static_cast<UINT>(area.calls.size());
}

BOOL CompatWin32_NotifyIconCallAt(UINT index, DWORD* message, NOTIFYICONDATAW* data,
                                  BOOL* result) {
    NotifyArea& area = notifyArea();
    std::lock_guard<std::mutex> guard(area.lock);
    if (index >= area.calls.size())
        return FALSE;
    const NotifyIconCall& call = area.calls[index];
    if (message)
        *message = call.message;
    if (data)
        *data = call.data;
    if (result)
        *result = call.result;
    return TRUE;
}

void CompatWin32_ClearNotifyIconCalls(void) {
    NotifyArea& area = notifyArea();
    std::lock_guard<std::mutex> guard(area.lock);
    area.calls.clear();
}

UINT CompatWin32_TaskbarCreated(void) {
    {
        NotifyArea& area = notifyArea();
        std::lock_guard<std::mutex> guard(area.lock);
        area.icons.clear();
    }
    const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
    std::vector<HWND> windows;
    EnumWindows(
        [](HWND window, LPARAM list) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&windows));
    UINT posted = 0;
    for (HWND window : windows)
        posted += PostMessageW(window, message, 0, 0) ? 1 : 0;
    return posted;
}
