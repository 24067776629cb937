// Test helpers for windows and messages: a window class whose procedure is a
// function object per window, and a thread that owns a window and runs a
// message loop.
#pragma once

#include <windows.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace messaging_test {

using Handler = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

inline std::mutex& handlerMutex() {
    static std::mutex m;
    return m;
}
inline std::map<HWND, Handler>& handlers() {
    static std::map<HWND, Handler> h;
    return h;
}

// Looks the window's handler up at every message; the handler set at creation
// (through lpParam) sees WM_NCCREATE and WM_CREATE too.
inline LRESULT CALLBACK testWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Handler h;
    {
        std::lock_guard lock(handlerMutex());
        if (message == WM_NCCREATE) {
            auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
            if (cs->lpCreateParams)
                handlers()[hwnd] = *static_cast<Handler*>(cs->lpCreateParams);
        }
        auto it = handlers().find(hwnd);
        if (it != handlers().end())
            h = it->second;
    }
    LRESULT r =
        h ? h(hwnd, message, wParam, lParam) : DefWindowProcW(hwnd, message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        std::lock_guard lock(handlerMutex());
        handlers().erase(hwnd);
    }
    return r;
}

inline ATOM registerClass(const wchar_t* name, WNDPROC proc) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.lpszClassName = name;
    return RegisterClassExW(&wc);
}

inline const wchar_t* testClass() {
    static const wchar_t* name = [] {
        registerClass(L"MessagingTestWindow", testWindowProc);
        return L"MessagingTestWindow";
    }();
    return name;
}

// A handler that passes every message on to DefWindowProcW after `f`, which
// answers the messages it handles with an engaged result.
inline HWND createWindow(Handler h, const wchar_t* title = L"", HWND parent = nullptr,
                         DWORD style = 0, const wchar_t* cls = nullptr) {
    Handler copy = std::move(h);
    return CreateWindowExW(0, cls ? cls : testClass(), title, style, 0, 0, 0, 0, parent, nullptr,
                           nullptr, copy ? &copy : nullptr);
}

// A thread that owns one window and pumps messages until WM_QUIT.
class LoopThread {
public:
    explicit LoopThread(Handler h, const wchar_t* title = L"", HWND parent = nullptr) {
        std::promise<void> ready;
        thread_ = std::thread([this, h, title, parent, &ready] {
            hwnd_ = createWindow(h, title, parent);
            tid_ = GetCurrentThreadId();
            ready.set_value();
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0)
                DispatchMessageW(&msg);
            if (IsWindow(hwnd_))
                DestroyWindow(hwnd_);
        });
        ready.get_future().wait();
    }
    ~LoopThread() { stop(); }
    void stop() {
        if (thread_.joinable()) {
            PostThreadMessageW(tid_, WM_QUIT, 0, 0);
            thread_.join();
        }
    }
    HWND hwnd() const { return hwnd_; }
    DWORD tid() const { return tid_; }

private:
    HWND hwnd_ = nullptr;
    DWORD tid_ = 0;
    std::thread thread_;
};

// Pumps the calling thread's messages until WM_QUIT.
inline void pumpUntilQuit() {
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        DispatchMessageW(&msg);
}

// Sends that nest: a window answers kBounce(depth) from the window `lParam`
// by sending it kBounce(depth - 1) twice (from its own window), and answers
// 1 + both answers. A send of depth d is answered with bounceTotal(d) only
// when every send nested in it was answered, each while its sender waited.
constexpr UINT kBounce = WM_USER + 0x2B0;

enum class SendWay { Send = 0, Timeout = 1, TimeoutAbortIfHung = 2 };

// What SendMessageTimeoutW gives a nested send: far beyond what answering
// takes, so that only a send nobody serves runs out.
constexpr UINT kBounceTimeoutMs = 20000;

inline LRESULT sendBounce(SendWay way, HWND to, WPARAM depth, HWND from) {
    const LPARAM back = reinterpret_cast<LPARAM>(from);
    if (way == SendWay::Send)
        return SendMessageW(to, kBounce, depth, back);
    DWORD_PTR result = 0;
    const UINT flags = way == SendWay::TimeoutAbortIfHung ? SMTO_ABORTIFHUNG : SMTO_NORMAL;
    return SendMessageTimeoutW(to, kBounce, depth, back, flags, kBounceTimeoutMs, &result)
               ? static_cast<LRESULT>(result)
               : 0;
}

inline LRESULT bounceTotal(WPARAM depth) {
    return (LRESULT{2} << depth) - 1;
}

// A window handler that answers kBounce, its sends made `way`.
inline Handler bouncer(SendWay way) {
    return [way](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (m != kBounce)
            return DefWindowProcW(h, m, w, l);
        if (w == 0)
            return 1;
        HWND back = reinterpret_cast<HWND>(l);
        return 1 + sendBounce(way, back, w - 1, h) + sendBounce(way, back, w - 1, h);
    };
}

// Connects to a window's socket the way any local program could; reads on
// the connection give up after 10 s.
inline int rawConnect(const std::string& path) {
    std::string dir = path.substr(0, path.rfind('/'));
    std::string name = path.substr(path.rfind('/') + 1);
    int dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", dirFd, name.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    close(dirFd);
    if (r != 0) {
        close(fd);
        return -1;
    }
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

} // namespace messaging_test
