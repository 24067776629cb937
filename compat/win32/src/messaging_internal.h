// Shared internals of windows, message queues and the inter-process window
// transport (window.cpp, message.cpp, copydata.cpp).
#pragma once

#include <windows.h>
#include <win32/control.h>

#include "internal/clock.h"
#include "messaging_wire.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace win32msg {

inline DWORD currentThreadId() {
    return GetCurrentThreadId();
}
inline void setLastError(DWORD error) {
    SetLastError(error);
}
inline DWORD tickCount() {
    return GetTickCount();
}
// The real time a span of simulated milliseconds takes.
inline std::chrono::nanoseconds realSpan(DWORD milliseconds) {
    return std::chrono::nanoseconds(win32::realNanosFor(milliseconds));
}

// --- Message queues (message.cpp) -------------------------------------------
struct ThreadQueue;

// A message sent to another thread's window; the sender waits for `done`,
// which the receiver sets under the sender queue's lock.
struct SentMessage {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    DWORD time = 0;
    // WM_COPYDATA from another process: lParam points to copyData, which
    // points into data. The message owns both, so they outlive a sender
    // that stopped waiting while the message was still queued.
    std::vector<char> data;
    COPYDATASTRUCT copyData{};
    std::shared_ptr<ThreadQueue> sender;
    LRESULT result = 0;
    bool done = false;
    bool failed = false;
};

struct ThreadQueue {
    explicit ThreadQueue(DWORD id) : tid(id) {}
    const DWORD tid;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::deque<MSG> posted;
    bool quitPosted = false;
    int quitCode = 0;
    bool alive = true;
    bool pumping = false; // waiting in GetMessageW, PeekMessageW or SendMessageW
    DWORD lastPump = 0;   // tick of the last time it looked at its queue
    int wakeFd = -1;      // eventfd signalled with `wake` while the owner polls a socket
    // Touched by the owning thread only.
    DWORD messageTime = 0;
};

// The calling thread's queue, created on first use.
std::shared_ptr<ThreadQueue> currentQueue();
// The queue of a live thread, or null.
std::shared_ptr<ThreadQueue> findQueue(DWORD tid);

// Sends to a window of another thread of this process and waits, serving
// messages sent to the calling thread meanwhile (unless `block`).
// timeoutMs: INFINITE for none. Returns false on timeout or failure, with the
// Win32 error in *error.
bool sendToThread(const std::shared_ptr<ThreadQueue>& target, HWND hwnd, UINT message,
                  WPARAM wParam, LPARAM lParam, DWORD timeoutMs, bool block, bool abortIfHung,
                  LRESULT* result, DWORD* error);
// The same with a message made by the caller (sm->sender is set here). While
// it waits, `abandoned` (if any) is asked now and then whether the answer is
// still wanted; when it says no, the send ends with ERROR_TIMEOUT.
bool sendToThread(const std::shared_ptr<ThreadQueue>& target, std::shared_ptr<SentMessage> sm,
                  DWORD timeoutMs, bool block, bool abortIfHung, LRESULT* result, DWORD* error,
                  const std::function<bool()>& abandoned = {});
// Posted messages a queue holds at most, as on Windows; a post beyond fails
// with ERROR_NOT_ENOUGH_QUOTA.
constexpr size_t kMaxPostedMessages = 10000;
// Queues a posted message; false with the Win32 error in *error.
bool postToQueue(const std::shared_ptr<ThreadQueue>& target, const MSG& msg, DWORD* error);
// Runs messages sent to the calling thread; called while it waits on a socket.
void serveSentMessages(const std::shared_ptr<ThreadQueue>& me);
// Signals `q->wake` and its eventfd; call with q->mutex held.
void notifyQueue(ThreadQueue& q);
bool isHung(ThreadQueue& q);

// --- Windows (window.cpp) ---------------------------------------------------
struct Window {
    HWND hwnd = nullptr;
    DWORD tid = 0;
    std::shared_ptr<ThreadQueue> queue;
    WNDPROC proc = nullptr;
    std::wstring className;
    ATOM atom = 0;
    HWND parent = nullptr; // null: top-level; HWND_MESSAGE: message-only; else a child
    DWORD style = 0;
    DWORD exStyle = 0;
    int id = 0; // a child's control id (CreateWindowExW's hMenu)
    // Guarded by the window table's lock.
    std::wstring title;
    std::vector<HWND> children;
    bool destroying = false;
    COMPAT_WINDOW_STATE state{};
};

enum class WindowKind : uint32_t { TopLevel = 0, MessageOnly = 1, Child = 2 };

// What a lookup needs to know of a window, local or remote.
struct WindowInfo {
    HWND hwnd = nullptr;
    DWORD pid = 0;
    DWORD tid = 0;
    WindowKind kind = WindowKind::TopLevel;
    std::wstring className;
    std::wstring title;
    COMPAT_WINDOW_STATE state{};
};

// A window of this process (live, or being destroyed).
bool isLocalHwnd(HWND hwnd);
std::shared_ptr<Window> findWindow(HWND hwnd);
bool describeLocal(HWND hwnd, WindowInfo* info);
// Drops the windows of a thread that ended, without messages.
void dropThreadWindows(DWORD tid);
LRESULT callProc(const std::shared_ptr<Window>& w, UINT message, WPARAM wParam, LPARAM lParam);

// Simulated state operations, applied to a local window.
enum class StateOp : uint32_t { Show = 1, SetForeground, BringToTop, SetFocus };
LRESULT applyStateOp(HWND hwnd, StateOp op, int arg, DWORD* error);

// --- Inter-process transport (copydata.cpp; wire format in messaging_wire.h) ---
// Threads that serve connections, at most, and how many of them the
// connections of one process may occupy at a time.
constexpr int kMaxConnectionHandlers = 16;
constexpr int kMaxServedPerPeer = 8;
// Connections one process may have in service or waiting at a time.
constexpr int kMaxConnectionsPerPeer = 64;

// --- Timer queues (timerqueue.cpp) -------------------------------------------
// Callback threads of the timer queues, at most.
constexpr int kMaxTimerThreads = 32;

// A new window handle: a 32-bit value, as on Windows, unique on the machine
// (drawn from a counter that every process shares).
HWND allocateHwnd();
// Makes a window reachable by other processes; undone by unpublish.
void publishWindow(HWND hwnd);
void unpublishWindow(HWND hwnd);
std::string socketPathOf(HWND hwnd);
// Windows of other processes whose kind matches, in handle order.
std::vector<WindowInfo> remoteWindows(WindowKind kind);
bool describeRemote(HWND hwnd, WindowInfo* info);
bool remoteSend(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, DWORD timeoutMs,
                LRESULT* result, DWORD* error);
bool remotePost(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, DWORD* error);
bool remoteStateOp(HWND hwnd, StateOp op, int arg, LRESULT* result, DWORD* error);
// The system-wide foreground window.
void setForegroundRecord(HWND hwnd);
HWND foregroundRecord();

} // namespace win32msg
