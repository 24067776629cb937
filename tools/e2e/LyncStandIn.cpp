// lync: the stand-in for the Lync client process. Lync's own objects are the
// simulated ones loaded in-process by whoever activates them; this program
// is what the process table and Lync's "UpAndRunning" value show. It reports
// Lync up (2) at start, and down (0) when the scenario sets its quit event.
#include "ScenarioNames.h"

#include <windows.h>

namespace {

void writeUpAndRunning(DWORD value) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, scenario::kLyncStateKey, 0, nullptr, 0, KEY_SET_VALUE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    RegSetValueExW(key, L"UpAndRunning", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                   sizeof value);
    RegCloseKey(key);
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, scenario::kLyncQuitEvent);
    if (!quit)
        return 1;
    writeUpAndRunning(2);
    WaitForSingleObject(quit, INFINITE);
    writeUpAndRunning(0);
    CloseHandle(quit);
    return 0;
}
