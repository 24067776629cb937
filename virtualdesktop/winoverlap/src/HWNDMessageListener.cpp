// HWNDMessageListener.cpp - the hidden window "HWNDListenerMain" and its
// message loop.
#include "HWNDMessageListener.h"

#include <stdio.h>

#include "MutexWait.h"

namespace winoverlap {
namespace {

const wchar_t kListenerClass[] = L"HWNDListener";
const wchar_t kListenerTitle[] = L"HWNDListenerMain";

// The event name the hook programs know: narrow digits widened one by one.
std::wstring listenerEventName(DWORD processId) {
    char digits[16];
    snprintf(digits, sizeof digits, "%lu", static_cast<unsigned long>(processId));
    std::wstring name = L"local//ListenerEvent";
    for (const char* c = digits; *c; ++c)
        name += static_cast<wchar_t>(*c);
    return name;
}

// This process's view of a message's second parameter: a 32-bit process gets
// 32 bits, whatever the sender put in, and they count as signed.
int64_t signExtended(LPARAM lParam) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<ULONG_PTR>(lParam)));
}

} // namespace

HWNDMessageListener::HWNDMessageListener(DWORD processId)
    : window_(nullptr), eventName_(listenerEventName(processId)), state_(kNotStarted),
      listener_(nullptr), mutex_(reportedMutex(CreateMutexW(nullptr, FALSE, nullptr))),
      ready_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

HWNDMessageListener::~HWNDMessageListener() {
    if (mutex_)
        CloseHandle(mutex_);
    if (ready_)
        CloseHandle(ready_);
}

int HWNDMessageListener::run() {
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, eventName_.c_str());
    if (!event)
        event = CreateEventW(nullptr, TRUE, FALSE, eventName_.c_str());
    if (event)
        ResetEvent(event);

    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kListenerClass;
    RegisterClassExW(&windowClass); // a second instance of the process finds it there
    HWND window = CreateWindowExW(0, kListenerClass, kListenerTitle, WS_OVERLAPPEDWINDOW,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                  nullptr, nullptr, instance, nullptr);
    window_.store(window);

    bool loop = false;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        loop = window && state_ == kNotStarted;
        state_ = loop ? kRunning : kStopped;
    }
    // The event stays set, and open here, while the listener runs.
    if (event)
        SetEvent(event);
    if (ready_)
        SetEvent(ready_);
    if (loop)
        takeNotifications(window);
    if (event)
        CloseHandle(event);
    return 0;
}

void HWNDMessageListener::takeNotifications(HWND window) {
    for (;;) {
        // Once the stop message is queued, what is queued is taken without
        // waiting, the stop message with it, and the loop ends.
        bool stopQueued;
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            stopQueued = state_ != kRunning;
        }
        MSG message;
        if (stopQueued) {
            if (!PeekMessageW(&message, window, WM_OVERLAP_NOTIFY, WM_OVERLAP_NOTIFY, PM_REMOVE))
                break;
        } else if (GetMessageW(&message, window, WM_OVERLAP_NOTIFY, WM_OVERLAP_NOTIFY) == -1) {
            break;
        }
        // Only 1357 is taken, and a WM_QUIT anyone posted to the window,
        // which passes every filter (GetMessageW gives 0 for it): it ends
        // nothing, only the stop message does. Other messages stay queued.
        if (message.message == WM_OVERLAP_NOTIFY && takeMutex(mutex_)) {
            if (listener_)
                listener_->onWindowNotification(message.wParam, signExtended(message.lParam));
            ReleaseMutex(mutex_);
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

void HWNDMessageListener::stop() {
    // Under the lock, the loop sees either a running state (and then blocks
    // until the stop message comes) or the stop message already queued.
    std::lock_guard<std::mutex> guard(stateLock_);
    if (state_ == kRunning)
        state_ = PostMessageW(window_.load(), WM_OVERLAP_NOTIFY, 0, 0) ? kStopQueued : kStopped;
    else if (state_ == kNotStarted)
        state_ = kStopped;
}

bool HWNDMessageListener::setListener(WinOverlapListener* listener) {
    if (!takeMutex(mutex_))
        return false;
    const bool changed = listener_ != listener;
    listener_ = listener;
    ReleaseMutex(mutex_);
    return changed;
}

bool HWNDMessageListener::removeListener(WinOverlapListener* listener) {
    if (!takeMutex(mutex_))
        return false;
    const bool removed = listener && listener_ == listener;
    if (removed)
        listener_ = nullptr;
    ReleaseMutex(mutex_);
    return removed;
}

} // namespace winoverlap
