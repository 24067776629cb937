// Support for the bridge's tests against the simulated Lync client: a
// stand-in Lync process, Lync's "UpAndRunning" value, fast simulated time,
// and observers that count their calls.
#pragma once

#include <LyncBridge/LyncTypes.h>
#include <win32/control.h>
#include <win32_testing.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace bridgetest {

// Simulated time runs this much faster: the watcher's 5 s poll takes 50 ms.
inline constexpr double kTimeScale = 100;

// Lync's "UpAndRunning" under HKCU; a negative value removes it.
inline void setUpAndRunning(long value) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\IM Providers\\Communicator", 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (value < 0) {
        RegDeleteValueW(key, L"UpAndRunning");
    } else {
        const DWORD dword = static_cast<DWORD>(value);
        RegSetValueExW(key, L"UpAndRunning", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword),
                       sizeof(dword));
    }
    RegCloseKey(key);
}

// A process whose image is named `name` (e.g. "lync"), running until dropped.
inline win32testing::Process runProgramNamed(const std::string& name) {
    const std::filesystem::path path = std::filesystem::path(win32testing::machineRoot()) / name;
    std::filesystem::copy_file("/bin/sleep", path,
                               std::filesystem::copy_options::overwrite_existing);
    return win32testing::spawnProgram(path.string(), {"600"});
}

// Waits until `condition` holds; false when it still does not after a
// generous bound (a failure guard, not a measurement).
template <class F> bool eventually(F condition) {
    for (int i = 0; i < 60000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

// A sign-in, sign-out or shut-down observer that counts its calls.
struct CountingObserver {
    std::atomic<int> calls{0};
    std::shared_ptr<LyncBridge::LyncEventObserver> function =
        std::make_shared<LyncBridge::LyncEventObserver>([this] { ++calls; });
};

} // namespace bridgetest
