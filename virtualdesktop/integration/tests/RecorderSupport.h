// What the integration library's tests share: the recording stand-in of the
// settings agent (dovrelsettings_recorder) registered as the class's local
// server in the test's machine, the calls it recorded, and bounded waits.
#pragma once

#include <LogCapture.h>
#include <win32_testing.h>

#include <objbase.h>
#include <windows.h>
#include <win32/control.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vdtest {

using namespace std::chrono_literals;

// Generous for the sanitizer builds on a loaded machine; only a fault waits
// this long.
constexpr auto kWait = 30s;
constexpr DWORD kWaitMs = 30000;

// Polls `done` until it holds, for at most 30 s.
using win32testing::eventually;

inline std::wstring widen(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

const wchar_t kSettingsClassKey[] =
    L"Software\\Classes\\CLSID\\{FCF9AA41-8CC3-4591-ABA8-D78673144F64}";

// The class's LocalServer32 for the user: `command` as it stands (a program
// and its words).
inline void registerLocalServer(const std::string& command) {
    RegDeleteTreeW(HKEY_CURRENT_USER, kSettingsClassKey);
    HKEY key = nullptr;
    const std::wstring path = std::wstring(kSettingsClassKey) + L"\\LocalServer32";
    RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                    nullptr);
    const std::wstring value = widen(command);
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
}

// The recorder as the local server, with its words ("", "exit", "wait",
// "fail" or several).
inline void registerRecorder(const std::string& words = "") {
    registerLocalServer("\"" DOVRELSETTINGS_RECORDER_PATH "\"" +
                        (words.empty() ? "" : " " + words));
}

inline void unregisterSettingsClass() {
    RegDeleteTreeW(HKEY_CURRENT_USER, kSettingsClassKey);
}

inline std::string recorderFile() {
    return std::string(CompatWin32_MachineRoot()) + "/dovrelsettings-calls.txt";
}

// Every line the recorders of this machine wrote, in order.
inline std::vector<std::string> recordedCalls() {
    std::vector<std::string> lines;
    std::ifstream in(recorderFile());
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The recorded calls without the "started" lines.
inline std::vector<std::string> recordedMethodCalls() {
    std::vector<std::string> calls;
    for (const std::string& line : recordedCalls())
        if (line.rfind("started", 0) != 0)
            calls.push_back(line);
    return calls;
}

inline size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Waits until the recorders wrote `line` (`times` times).
inline bool waitForCall(const std::string& line, size_t times = 1) {
    return eventually([&] { return countOf(recordedCalls(), line) >= times; });
}

// The recorder's "wait" word holds it until this event is set.
class RecorderGate {
public:
    RecorderGate()
        : event_(CreateEventW(nullptr, TRUE, FALSE, L"Local\\DovrelSettingsRecorderGo")) {}
    ~RecorderGate() {
        SetEvent(event_);
        CloseHandle(event_);
    }
    void open() { SetEvent(event_); }

private:
    HANDLE event_;
};

// Whether some handle of the dispatchers' event "MsgQEvent" is open.
inline bool msgQEventExists() {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, L"MsgQEvent");
    if (!event)
        return false;
    CloseHandle(event);
    return true;
}

// Log lines of the integration library at ERROR level.
inline std::vector<std::string> errorLines(const LogCapture& log) {
    std::vector<std::string> out;
    for (const LogLine& l : log.lines())
        if (l.level == "ERROR")
            out.push_back(l.text);
    return out;
}

inline bool hasLine(const LogCapture& log, const std::string& text) {
    const auto texts = log.texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

} // namespace vdtest
