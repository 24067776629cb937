// Shared internals of windows, message queues and the inter-process window
// transport (window.cpp, message.cpp, copydata.cpp).
#pragma once

#include <windows.h>
#include <win32/control.h>

#include "internal/clock.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
bool postToQueue(const std::shared_ptr<ThreadQueue>& target, const MSG& msg);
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

// --- Inter-process transport (copydata.cpp) -----------------------------------
// One AF_UNIX stream socket per published window, named by the window handle
// in hex under <runtime>/windows; one request and one reply per connection.
constexpr uint32_t kWireMagic = 0x4F574D31; // "OWM1"
enum class WireOp : uint32_t { Describe = 1, Send = 2, Post = 3, State = 4 };

struct WireRequest {
    uint32_t magic = kWireMagic;
    uint32_t op = 0;
    uint64_t hwnd = 0;
    uint32_t message = 0;
    uint32_t flags = 0; // SMTO_* for sends
    uint64_t wParam = 0;
    int64_t lParam = 0;
    uint64_t dwData = 0; // WM_COPYDATA: followed by cbData bytes
    uint32_t cbData = 0;
    uint32_t timeoutMs = INFINITE;
    int32_t arg = 0; // state operation and its argument
    int32_t arg2 = 0;
};

struct WireReply {
    uint32_t magic = kWireMagic;
    uint32_t ok = 0;
    int64_t result = 0;
    uint32_t error = 0;
    uint32_t tid = 0;
    uint32_t kind = 0;
    uint32_t classLen = 0; // Describe: followed by the class name and title as wchar_t
    uint32_t titleLen = 0;
    uint32_t pid = 0;
    COMPAT_WINDOW_STATE state{};
};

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
