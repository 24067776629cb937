// The conversation windows that the simulated client opens: a top-level
// window holding a "DirectUIHWND" panel whose "Internet Explorer_Server"
// child is the message input, each on a thread of its own with a message
// loop, appearing after the configured delay.
#include "Simulator.h"

#include <algorithm>

namespace lyncsim {

namespace {

// inputProc reaches the conversation by going two parents up, so windows of these classes must
// keep the nesting top, then panel, then input.
const wchar_t* const kTopClass = L"LyncConversationWindowClass";
const wchar_t* const kPanelClass = L"DirectUIHWND";
const wchar_t* const kInputClass = L"Internet Explorer_Server";

// Each started window thread paired with the cancel flag it shares with that thread;
// closeAllConversationWindows takes the list, sets the flags and joins the threads.
struct WindowThreads {
    std::mutex mutex;
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads;
};
WindowThreads& windowThreads() {
    static auto* w = new WindowThreads;
    return *w;
}

Conversation* byWindow(HWND top) {
    for (auto& c : world().conversations)
        if (c.info.window == top)
            return &c;
    return nullptr;
}

LRESULT CALLBACK topProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_CLOSE) {
        DestroyWindow(hwnd);
        return 0;
    }
    // Each window has a thread of its own, so this quits only that window's loop in windowThread
    // and so ends its thread.
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// The input control records the characters typed into it.
LRESULT CALLBACK inputProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_CHAR) {
        std::lock_guard lock(world().mutex);
        // Two GetParent calls go from input through panel to the top-level handle; keys typed
        // before windowThread stores that handle match no conversation and are dropped.
        if (Conversation* c = byWindow(GetParent(GetParent(hwnd))))
            c->info.keys.push_back(wParam);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

void registerClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (auto [name, proc] :
             {std::pair{kTopClass, &topProc}, std::pair{kPanelClass, &DefWindowProcW},
              std::pair{kInputClass, &inputProc}}) {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof(wc);
            wc.lpfnWndProc = proc;
            wc.lpszClassName = name;
            RegisterClassExW(&wc);
        }
    });
}

void windowThread(int id, DWORD delayMs, std::shared_ptr<std::atomic<bool>> cancelled) {
    const ULONGLONG start = GetTickCount64();
    // Sleeps at most 10 ms at a time so a cancel is seen soon: with a 25 ms delay and 20 ms gone,
    // it sleeps min(10, 5) = 5 ms.
    while (!*cancelled && GetTickCount64() - start < delayMs)
        Sleep(static_cast<DWORD>(std::min<ULONGLONG>(10, delayMs - (GetTickCount64() - start))));
    if (*cancelled)
        return;
    registerClasses();
    std::wstring title = L"Conversation";
    HWND top = CreateWindowExW(0, kTopClass, title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 400, 300,
                               nullptr, nullptr, nullptr, nullptr);
    if (!top)
        return;
    HWND panel = CreateWindowExW(0, kPanelClass, L"", WS_CHILD, 0, 0, 400, 300, top, nullptr,
                                 nullptr, nullptr);
    CreateWindowExW(0, kInputClass, L"", WS_CHILD, 0, 200, 400, 100, panel, nullptr, nullptr,
                    nullptr);
    {
        std::lock_guard lock(world().mutex);
        Conversation* c = nullptr;
        for (auto& each : world().conversations)
            if (each.info.id == id)
                c = &each;
        // closeAllConversationWindows sets the flag under this same mutex, so either the flag is
        // seen here and the window is destroyed, or the handle is stored first and is then
        // collected and closed there.
        if (*cancelled || !c || c->info.ended) {
            DestroyWindow(top);
            return;
        }
        c->info.window = top;
    }
    MSG msg;
    // Runs until WM_QUIT from topProc makes GetMessageW return 0, or until it fails with -1.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

} // namespace

void startConversationWindow(int conversationId) {
    DWORD delay;
    {
        std::lock_guard lock(world().mutex);
        delay = world().windowDelayMs;
    }
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(windowThreads().mutex);
    windowThreads().threads.emplace_back(
        std::thread(windowThread, conversationId, delay, cancelled), cancelled);
}

// Posting rather than sending lets callers such as End hold world().mutex: a sent message would
// wait for the window thread, which may itself be waiting for that mutex in inputProc.
void closeConversationWindow(HWND top) {
    if (top)
        PostMessageW(top, WM_CLOSE, 0, 0);
}

void closeAllConversationWindows() {
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads;
    {
        std::lock_guard lock(windowThreads().mutex);
        // Swapping under the lock leaves an empty list for threads started later, which this call
        // neither cancels nor joins.
        threads.swap(windowThreads().threads);
    }
    std::vector<HWND> windows;
    {
        std::lock_guard lock(world().mutex);
        for (auto& t : threads)
            *t.second = true;
        for (auto& c : world().conversations) {
            if (c.info.window)
                windows.push_back(c.info.window);
            c.info.window = nullptr;
        }
    }
    for (HWND w : windows)
        closeConversationWindow(w);
    // Joined with no lock held, since the threads take world().mutex themselves before they
    // finish.
    for (auto& t : threads)
        t.first.join();
}

} // namespace lyncsim
