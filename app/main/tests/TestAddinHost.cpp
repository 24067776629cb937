// A plugin runtime for the program's tests: it creates the client's main
// window and, unless OSTWICK_TEST_NO_RECEIVER is set, the command-line
// window, and records what it is given and what reaches the command-line
// window in "<machine root>/addinhost-record.txt", one line each:
//   start <plugin config> <ui config> <same-thread|other-thread> <current directory>
//   copydata <dwData hex> <cbData> <bytes hex>
// WM_CLOSE to either window destroys both and ends the message loop.
#include <windows.h>
#include <win32/control.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

HWND s_mainWindow = nullptr;
HWND s_receiver = nullptr;

std::string narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
}

void record(const std::string& line) {
    std::ofstream file(std::string(CompatWin32_MachineRoot()) + "/addinhost-record.txt",
                       std::ios::app);
    file << line << "\n";
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COPYDATA && window == s_receiver) {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        std::ostringstream line;
        line << "copydata " << std::hex << data->dwData << std::dec << " " << data->cbData << " ";
        const auto* bytes = static_cast<const unsigned char*>(data->lpData);
        char hex[3];
        for (DWORD i = 0; i < data->cbData; ++i) { // never past cbData
            std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
            line << hex;
        }
        record(line.str());
        return 0;
    }
    if (message == WM_CLOSE) {
        HWND receiver = s_receiver, mainWindow = s_mainWindow;
        s_receiver = s_mainWindow = nullptr;
        if (receiver)
            DestroyWindow(receiver);
        if (mainWindow)
            DestroyWindow(mainWindow);
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace

extern "C" __attribute__((visibility("default"))) BOOL
initializeAndStartAddinHost(const std::wstring* pluginConfig, const std::wstring* uiConfig,
                            DWORD userInterfaceThreadId) {
    WCHAR directory[4096] = {};
    GetCurrentDirectoryW(4096, directory);
    record("start " + narrow(*pluginConfig) + " " + narrow(*uiConfig) + " " +
           (userInterfaceThreadId == GetCurrentThreadId() ? "same-thread" : "other-thread") + " " +
           narrow(directory));

    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"qwil_manager1";
    RegisterClassExW(&windowClass);
    windowClass.lpszClassName = L"TestCommandLineWindow";
    RegisterClassExW(&windowClass);

    if (!std::getenv("OSTWICK_TEST_NO_RECEIVER")) {
        s_receiver =
            CreateWindowExW(0, L"TestCommandLineWindow", L"OstwickRightClickReaderHelperWindow", 0,
                            0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    }
    // The main window last: tests wait for it as the sign that start-up is done.
    s_mainWindow = CreateWindowExW(0, L"qwil_manager1", L"Korvane Pellum", WS_OVERLAPPEDWINDOW, 0,
                                   0, 100, 100, nullptr, nullptr, instance, nullptr);
    return s_mainWindow != nullptr;
}
