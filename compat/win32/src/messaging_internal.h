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
#include <string_view>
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
    // A send from another process is answered through `answer` (called
    // once, on whatever thread completes the message; it must not block).
    std::function<void(LRESULT result, bool failed)> answer;
    DWORD senderPid = 0; // the sending process (this one for its own threads)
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
    // Connections from other processes this thread serves itself (copydata.cpp,
    // serveOwnConnections): an epoll set its waits watch besides its queue.
    int linkEpoll = -1;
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
// Queues a message sent from another process, answered through sm->answer;
// false (with the error) when the thread has ended.
bool queueSent(const std::shared_ptr<ThreadQueue>& target, std::shared_ptr<SentMessage> sm,
               DWORD* error);
// Posted messages a queue holds at most, as on Windows; a post beyond fails
// with ERROR_NOT_ENOUGH_QUOTA.
constexpr size_t kMaxPostedMessages = 10000;
// Queues a posted message; false with the Win32 error in *error.
bool postToQueue(const std::shared_ptr<ThreadQueue>& target, const MSG& msg, DWORD* error);
// Windows' rule for a thread that waits for an answer (to its own send, in
// this process or another, or to an outgoing call of its single-threaded
// apartment): meanwhile it runs the messages sent to it, whether they come
// from its own process or over its own connections, so that a handler that
// sends back to it (at any depth) is answered at once.
//
// Waits that way until `fd` has something to read (true) or the deadline
// passes (false).
bool awaitReadable(int fd, std::chrono::steady_clock::time_point deadline);
// Waits that way until done() holds, also dispatching the messages `message`
// posted to `window` (the calls made to the apartment). done() is called
// with the queue's lock held; whoever makes it hold then calls wakeQueue()
// on the waiting thread's queue, which takes no slot of its posted queue.
void awaitServing(const std::function<bool()>& done, HWND window, UINT message);
void wakeQueue(ThreadQueue& q);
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
    // From the window table: a text kept cut (its process has it whole).
    bool classCut = false;
    bool titleCut = false;
    COMPAT_WINDOW_STATE state{}; // asked of the window's process only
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

// --- Timer queues (timerqueue.cpp) -------------------------------------------
// Callback threads of the timer queues, at most.
constexpr int kMaxTimerThreads = 32;

// --- The per-user window table (window_table.cpp; format in messaging_wire.h) ---
// A new window handle: a 32-bit value, as on Windows, unique on the machine
// (drawn from a counter that every process shares).
HWND allocateHwnd();
// Windows of one process the table lists at most: a process with more uses
// up only its own share, and the rest of its windows stay out of reach of
// other processes.
constexpr size_t kTableShare = 256;
// Lists a window of this process (top-level or message-only) for the other
// processes' lookups; false when it could not be listed (no table, the
// process's share or the table full).
bool tablePublish(HWND hwnd, DWORD tid, WindowKind kind, const std::wstring& className,
                  const std::wstring& title);
void tableRetitle(HWND hwnd, const std::wstring& title);
void tableWithdraw(HWND hwnd);
// The key under which names are compared, hashed: what the table keeps of
// a class name and a title to pick candidates (FNV-1a of win32::nameKey).
uint32_t tableNameHash(std::wstring_view name);
// One window (hwnd), or the windows of one kind whose class name and title
// (where given) hash as these do: the caller compares the texts.
struct TableQuery {
    HWND hwnd = nullptr;
    WindowKind kind = WindowKind::TopLevel;
    const std::wstring* className = nullptr;
    const wchar_t* title = nullptr;
};
// Windows of other processes that have not ended (stopped ones included),
// in handle order; the entries of processes that ended are cleared on the
// way. Nothing here waits for any process.
std::vector<WindowInfo> tableFind(const TableQuery& query);
// The process (returned) and thread (*tid) of another process's window as
// the table lists it (0 when it does not), without asking whether that
// process still runs.
DWORD tableRouteOf(HWND hwnd, DWORD* tid);

// --- Inter-process transport (copydata.cpp; wire format in messaging_wire.h) ---
// Connections that one process may have to this process's windows at a
// time, and all processes together; more are refused (ERROR_NOT_ENOUGH_QUOTA).
constexpr int kMaxConnectionsPerPeer = 64;
constexpr int kMaxConnections = 512;
// Sends of one process that may wait here at a time (queued or running,
// whether their sender still waits or gave up); more are answered
// ERROR_NOT_ENOUGH_QUOTA at once. A process's share of the waiting room.
constexpr int kMaxSendsPerPeer = 32;
// A connection must bring its first request, whole, within this long of
// being accepted, or it ends: a process holds a room only by using it.
// Later it may idle as long as it likes.
constexpr int kFirstRequestMs = 5000;

// Makes this process's windows reachable by other processes (once); false
// when it cannot be done.
bool startServing();
// After a send to one of its windows, a thread serves the connection that
// brought it itself: its waits (GetMessageW, PeekMessageW, a send's wait)
// watch q->linkEpoll and call this, which reads and serves what has come on
// the calling thread's connections; true when anything had.
bool serveOwnConnections(const std::shared_ptr<ThreadQueue>& me);
// A thread's connections end with it (their senders connect anew).
void dropOwnConnections(ThreadQueue& q);
// The socket through which other processes reach the windows of process
// `pid`; empty without a runtime folder.
std::string processSocketPath(DWORD pid);
// A window of another process as that process describes it (state and
// whole texts); waits for it at most kLookupTimeoutMs.
constexpr DWORD kLookupTimeoutMs = 2000;
bool describeRemote(HWND hwnd, WindowInfo* info);
bool remoteSend(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, DWORD timeoutMs,
                LRESULT* result, DWORD* error);
bool remotePost(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, DWORD* error);
bool remoteStateOp(HWND hwnd, StateOp op, int arg, LRESULT* result, DWORD* error);
// The system-wide foreground window.
void setForegroundRecord(HWND hwnd);
HWND foregroundRecord();

} // namespace win32msg
