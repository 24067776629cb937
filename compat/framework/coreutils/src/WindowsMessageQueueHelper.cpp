// TorviCoreUtils::WindowsMessageQueueHelper: main-thread dispatch through
// messages to a hidden message-only window owned by the main thread.
#include <torvicoreutils/WindowsMessageQueueHelper.h>

#include <windows.h>

#include "Guarded.h"

#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>

namespace TorviCoreUtils {
namespace {

const wchar_t kClassName[] = L"TorviCoreUtilsMainThreadDispatch";
constexpr UINT kRunPosted = WM_APP + 1;   // runs the oldest queued function
constexpr UINT kRunBlocking = WM_APP + 2; // lParam: id of a waiting caller's function

struct Blocking {
    std::function<void()> function;
    std::exception_ptr error;
};

// The window's messages carry ids, never pointers, so a message that did not
// come from here finds nothing to run.
struct Dispatch {
    std::mutex mutex;
    HWND window = nullptr;
    DWORD mainThread = 0;
    std::deque<std::function<void()>> queued;
    std::map<LPARAM, Blocking*> blocking;
    LPARAM nextId = 1;
};

Dispatch& state() {
    static auto* d = new Dispatch;
    return *d;
}

void runQueued() {
    std::function<void()> f;
    {
        std::lock_guard lock(state().mutex);
        if (state().queued.empty())
            return;
        f = std::move(state().queued.front());
        state().queued.pop_front();
    }
    coreutils_detail::runGuarded(f, "WindowsMessageQueueHelper");
}

bool runBlocking(LPARAM id) {
    Blocking* b = nullptr;
    {
        std::lock_guard lock(state().mutex);
        auto it = state().blocking.find(id);
        if (it == state().blocking.end())
            return false;
        b = it->second;
        state().blocking.erase(it);
    }
    try {
        b->function();
    } catch (...) {
        b->error = std::current_exception();
    }
    return true;
}

LRESULT CALLBACK dispatchWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case kRunPosted:
        runQueued();
        return 0;
    case kRunBlocking:
        return runBlocking(lParam) ? 1 : 0;
    default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

void enqueue(std::function<void()> function) {
    if (!function)
        return;
    HWND window;
    {
        std::lock_guard lock(state().mutex);
        state().queued.push_back(std::move(function));
        window = state().window;
    }
    // Without a window yet, initialize posts for what is queued.
    if (window)
        PostMessageW(window, kRunPosted, 0, 0);
}

} // namespace

void WindowsMessageQueueHelper::initialize() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = dispatchWindowProc;
    wc.lpszClassName = kClassName;
    RegisterClassExW(&wc); // a class left from an earlier call does no harm
    HWND window = CreateWindowExW(0, kClassName, kClassName, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  nullptr, nullptr);
    if (!window) {
        std::fprintf(stderr,
                     "WindowsMessageQueueHelper: cannot create the dispatch window (error %u)\n",
                     static_cast<unsigned>(GetLastError()));
        return;
    }
    HWND previous;
    size_t waiting;
    {
        std::lock_guard lock(state().mutex);
        previous = state().window;
        state().window = window;
        state().mainThread = GetCurrentThreadId();
        waiting = state().queued.size();
    }
    if (previous && previous != window)
        DestroyWindow(previous); // fails harmlessly on another thread's window
    for (size_t i = 0; i < waiting; ++i)
        PostMessageW(window, kRunPosted, 0, 0);
}

void WindowsMessageQueueHelper::runOnMainThread(std::function<void()> function) {
    enqueue(std::move(function));
}

void WindowsMessageQueueHelper::dispatchForExecution(boost::function<void()> function) {
    if (function)
        enqueue(std::function<void()>(std::move(function)));
}

void WindowsMessageQueueHelper::dispatchForExecutionTr1(std::function<void()> function) {
    enqueue(std::move(function));
}

void WindowsMessageQueueHelper::dispatchForExecution_blockUntilExecutedTr1(
    std::function<void()> function) {
    if (!function)
        return;
    Blocking b{std::move(function), nullptr};
    LPARAM id = 0;
    HWND window = nullptr;
    bool here = false;
    {
        std::lock_guard lock(state().mutex);
        here = state().window && state().mainThread == GetCurrentThreadId();
        if (!here && state().window) {
            window = state().window;
            id = state().nextId++;
            state().blocking.emplace(id, &b);
        }
    }
    if (here) {
        b.function();
        return;
    }
    if (!window || !SendMessageW(window, kRunBlocking, 0, id)) {
        std::lock_guard lock(state().mutex);
        state().blocking.erase(id);
        std::fprintf(stderr,
                     "WindowsMessageQueueHelper: no main thread to run a blocking dispatch\n");
        return;
    }
    if (b.error)
        std::rethrow_exception(b.error);
}

} // namespace TorviCoreUtils
