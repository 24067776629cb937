// The command-line window: its class, the copy-data parse and the queueing
// of call and meeting requests on the user interface thread.
#include "CommandLineWindow.h"
#include "PluginLog.h"

#include <torvicoreutils/WindowsMessageQueueHelper.h>

namespace {

FennicLogger* const s_windowLogger = FennicLogger_getLogger("OstwickPlugin");
const char kWindowSource[] = "src\\CommandLineWindow";

struct CommandLineState {
    HWND window = nullptr;
    CommandLineCallback placeCall;
    CommandLineCallback scheduleMeeting;
    // Raised when the callbacks are taken back: a queued request made under
    // an earlier value is dropped.
    unsigned generation = 0;
    // Requests queued and not yet run, and whether requests were dropped
    // since the queue was last empty (one log line for each such burst).
    size_t waiting = 0;
    bool dropping = false;
};

CommandLineState& state() {
    static CommandLineState instance;
    return instance;
}

// The text of a copy-data message: UTF-16 up to its first zero, and never
// past the cbData bytes the sender gave; surrogate pairs are joined, a lone
// surrogate becomes U+FFFD.
std::wstring copiedText(const COPYDATASTRUCT* data) {
    std::wstring text;
    if (!data || !data->lpData)
        return text;
    const auto* units = static_cast<const char16_t*>(data->lpData);
    size_t count = data->cbData / sizeof(char16_t);
    for (size_t i = 0; i < count && units[i] != u'\0'; ++i) {
        char32_t code = units[i];
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < count && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (code >= 0xD800 && code < 0xE000) {
            code = 0xFFFD;
        }
        text.push_back(wchar_t(code));
    }
    return text;
}

} // namespace

void registerCommandLineCallback(CommandLineCallback callback, const std::wstring& switchName) {
    createCommandLineWindow();
    if (switchName == kPlaceCallSwitch)
        state().placeCall = std::move(callback);
    else if (switchName == kScheduleMeetingSwitch)
        state().scheduleMeeting = std::move(callback);
}

void unregisterCommandLineCallbacks() {
    ++state().generation;
    state().placeCall = nullptr;
    state().scheduleMeeting = nullptr;
}

void createCommandLineWindow() {
    if (state().window)
        return;
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = commandLineWindowProc;
    windowClass.lpszClassName = kCommandLineWindowName;
    RegisterClassExW(&windowClass);
    state().window = CreateWindowExW(0, kCommandLineWindowName, kCommandLineWindowName, 0, 0, 0, 0,
                                     0, HWND_MESSAGE, nullptr, nullptr, nullptr);
}

void destroyCommandLineWindow() {
    if (!state().window)
        return;
    DestroyWindow(state().window);
    state().window = nullptr;
}

HWND commandLineWindow() {
    return state().window;
}

size_t waitingCommandLineRequests() {
    return state().waiting;
}

LRESULT CALLBACK commandLineWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (message != WM_COPYDATA || !data || data->dwData != kCommandLineTag)
        return DefWindowProcW(window, message, wParam, lParam);
    std::wstring text = copiedText(data);
    std::wstring switchName = findCommandSwitch(text);
    std::wstring list = extractContactList(text, switchName);
    if (!switchName.empty() && !list.empty()) {
        CommandLineState& s = state();
        if (s.waiting >= kMaxWaitingCommandLineRequests) {
            if (!s.dropping)
                PLUGIN_LOG(s_windowLogger, FennicLogLevel_Warning, kWindowSource,
                           "commandLineWindowProc",
                           kMaxWaitingCommandLineRequests
                               << " command line requests are waiting: further requests are "
                                  "dropped until they have run.");
            s.dropping = true;
            return 0;
        }
        ++s.waiting;
        // Runs after this message has been answered, so the sender is free
        // before the request is handled. The callback is looked up then: its
        // owner may have gone meanwhile and taken it back.
        const bool placeCall = switchName == kPlaceCallSwitch;
        const unsigned generation = state().generation;
        TorviCoreUtils::WindowsMessageQueueHelper::dispatchForExecution(
            [placeCall, generation, list] {
                if (--state().waiting == 0)
                    state().dropping = false;
                if (state().generation != generation)
                    return;
                CommandLineCallback callback =
                    placeCall ? state().placeCall : state().scheduleMeeting;
                if (callback)
                    callback(list);
            });
    }
    return 0;
}

std::wstring findCommandSwitch(const std::wstring& text) {
    if (text.find(kPlaceCallSwitch) != std::wstring::npos)
        return kPlaceCallSwitch;
    if (text.find(kScheduleMeetingSwitch) != std::wstring::npos)
        return kScheduleMeetingSwitch;
    return std::wstring();
}

std::wstring extractContactList(const std::wstring& text, const std::wstring& switchName) {
    if (switchName.empty())
        return std::wstring();
    size_t contacts = text.find(L"Contacts=");
    if (contacts == std::wstring::npos)
        return std::wstring();
    std::wstring list;
    size_t position = contacts;
    for (;;) {
        size_t colon = text.find(L':', position);
        if (colon == std::wstring::npos)
            break;
        size_t close = text.find(L'>', colon + 1);
        if (close == std::wstring::npos)
            break;
        list += text.substr(colon + 1, close - colon - 1);
        list += L',';
        position = close + 1;
    }
    if (!list.empty())
        list.pop_back();
    return list;
}
