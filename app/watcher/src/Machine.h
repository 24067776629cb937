// What the watcher's poll works over on a real machine: Sleep and
// _beginthread, the machine's processes, the registry and CreateProcessW.
#pragma once

#include "Watcher.h"

namespace ostwick::watcher {

class MachineClock : public Clock {
public:
    void sleep(DWORD milliseconds) override;
    bool startThread(std::function<void()> function) override;
};

class MachineProcessTable : public ProcessTable {
public:
    bool isRunning(const std::string& imageName) override;
};

class MachineRegistry : public Registry {
public:
    bool readUpAndRunning(HKEY root, const std::wstring& path, DWORD* value) override;
    bool readString(HKEY root, const std::wstring& path, const std::wstring& name,
                    std::wstring* value) override;
};

class MachineLauncher : public Launcher {
public:
    DWORD startAndWait(const std::wstring& programPath, const std::wstring& commandLine,
                       DWORD waitMilliseconds) override;
};

} // namespace ostwick::watcher
