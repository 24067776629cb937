// Support for the plugin's tests: this thread as the user interface thread,
// running the work queued for it, and the product's up-and-running value.
#pragma once

#include <torvicoreutils/WindowsMessageQueueHelper.h>

#include <windows.h>

namespace plugin_test {

// Makes the calling thread (the tests' main thread) the user interface
// thread, once.
inline void becomeUserInterfaceThread() {
    static bool done = [] {
        TorviCoreUtils::WindowsMessageQueueHelper::initialize();
        return true;
    }();
    (void)done;
}

// Runs the messages waiting for this thread, the ones they post included.
inline void pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Where the product keeps its up-and-running value.
inline constexpr wchar_t kStateKey[] =
    L"Software\\Korvane Systems, Inc.\\Unified Communications\\Korvane Ostwick";

// The stored "UpAndRunning" (a REG_DWORD), or -1 when there is none.
inline long upAndRunning() {
    DWORD value = 0, size = sizeof value, type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kStateKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return -1;
    LSTATUS status = RegQueryValueExW(key, L"UpAndRunning", nullptr, &type,
                                      reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value ? long(value) : -1;
}

} // namespace plugin_test
