// The program's entry: one instance per user logon; a second start hands its
// command line to the running instance or brings the client to the front.
#include "OstwickApp.h"

#include "AppLog.h"

#include <WebFetcher.h>
#include <curl/curl.h>
#include <pellumutils/CommandLineHelper.h>
#include <pellumutils/EnvironmentUtils.h>
#include <pellumutils/LegacyLocalFileStoreConverter.h>
#include <pellumutils/Logger.h>

#include <memory>
#include <string>

namespace ostwick {

namespace {

// UTF-16 as the receiving window reads it: characters beyond the basic
// plane as surrogate pairs.
std::u16string toUtf16(const std::wstring& text) {
    std::u16string utf16;
    utf16.reserve(text.size());
    for (wchar_t c : text) {
        auto code = static_cast<char32_t>(c);
        if (code >= 0x10000 && code <= 0x10FFFF) {
            code -= 0x10000;
            utf16 += static_cast<char16_t>(0xD800 + (code >> 10));
            utf16 += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            utf16 += code > 0x10FFFF ? u'\uFFFD' : static_cast<char16_t>(code);
        }
    }
    return utf16;
}

} // namespace

void forwardCommandLine(const std::wstring& commandLine) {
    if (commandLine.empty())
        return;
    HWND receiver =
        FindWindowExW(HWND_MESSAGE, nullptr, nullptr, L"OstwickRightClickReaderHelperWindow");
    if (!receiver)
        return;
    // The UTF-16 text with its terminating zero.
    std::u16string text = toUtf16(commandLine);
    COPYDATASTRUCT record;
    record.dwData = kCommandLineHandOff;
    record.cbData = DWORD((text.size() + 1) * sizeof(char16_t));
    record.lpData = text.data();
    SendMessageW(receiver, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record));
}

void bringWindowToFront(HWND window) {
    DWORD foregroundThread = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
    DWORD me = GetCurrentThreadId();
    AttachThreadInput(me, foregroundThread, TRUE);
    ShowWindow(window, SW_SHOW);
    SetForegroundWindow(window);
    SetFocus(window);
    AttachThreadInput(me, foregroundThread, FALSE);
}

int runMain(std::wstring commandLine) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\Ostwick-MainAppMutex");
    DWORD created = GetLastError();

    pellumutils::Logger::Init();
    pellumutils::CommandLineHelper::submitCommandLine(commandLine, true);
    forwardCommandLine(commandLine);

    if (created == ERROR_ALREADY_EXISTS) {
        if (commandLine.empty()) {
            if (HWND client = FindWindowW(L"qwil_manager1", L"Korvane Pellum"))
                bringWindowToFront(client);
        }
        CloseHandle(mutex);
        return 0;
    }
    if (!mutex) {
        // Without the mutex this start cannot tell whether another runs: it
        // must not take itself for the first and run beside it.
        APP_LOG(FennicLogLevel_Error, "src\\OstwickMain", "runMain",
                "Cannot create the single-instance mutex \"Local\\Ostwick-MainAppMutex\" (error "
                    << created
                    << "), so whether Ostwick already runs cannot be told; this start ends");
        return 1;
    }

    SetCurrentDirectoryW(pellumutils::EnvironmentUtils::getLocationOfExecutable().c_str());
    openssl_thread_setup();
    curl_global_init(CURL_GLOBAL_ALL);
    pellumutils::LegacyLocalFileStoreConverter::convertLegacyLocalFileStore();

    auto app = std::make_shared<OstwickApp>();
    int result = app->start(L"ostwick-plugin-config.xml", L"ostwick-ui-config.xml");
    app.reset();
    if (mutex)
        CloseHandle(mutex);
    return result;
}

} // namespace ostwick

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
    return ostwick::runMain(commandLine ? std::wstring(commandLine) : std::wstring());
}
