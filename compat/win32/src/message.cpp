// Per-thread message queues: SendMessageW, PostMessageW, GetMessageW and
// friends, with the Windows rule that a thread waiting in a send serves the
// messages sent to it.
#include "messaging_internal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <unordered_map>
#include <utility>

namespace win32msg {

// --- Queue table ----------------------------------------------------------------

namespace {

constexpr DWORD kHungAfterMs = 5000;
// How long a wait that nothing can wake (no eventfd) looks away from its queue.
constexpr int kUnwakeableTurnMs = 10;

struct QueueTable {
    std::mutex mutex;
    std::unordered_map<DWORD, std::shared_ptr<ThreadQueue>> byThread;
};

// Never destroyed: threads and the transport may use it during exit.
QueueTable& table() {
    static QueueTable* t = new QueueTable;
    return *t;
}

void completeSent(const std::shared_ptr<SentMessage>& sm, LRESULT result, bool failed) {
    if (sm->answer) {
        sm->answer(result, failed);
        return;
    }
    if (!sm->sender)
        return;
    std::lock_guard lock(sm->sender->mutex);
    sm->result = result;
    sm->failed = failed;
    sm->done = true;
    notifyQueue(*sm->sender);
}

// Retires the calling thread's queue when the thread ends: pending senders
// are released with a failure and the thread's windows go away.
struct QueueHolder {
    std::shared_ptr<ThreadQueue> queue;
    ~QueueHolder() {
        if (!queue)
            return;
        {
            std::lock_guard lock(table().mutex);
            auto it = table().byThread.find(queue->tid);
            if (it != table().byThread.end() && it->second == queue)
                table().byThread.erase(it);
        }
        std::deque<std::shared_ptr<SentMessage>> pending;
        {
            std::lock_guard lock(queue->mutex);
            queue->alive = false;
            pending.swap(queue->sent);
            queue->posted.clear();
        }
        dropOwnConnections(*queue);
        {
            std::lock_guard lock(queue->mutex);
            if (queue->wakeFd >= 0)
                close(queue->wakeFd);
            queue->wakeFd = -1;
        }
        dropThreadWindows(queue->tid); // gone before any sender learns of it
        for (auto& sm : pending)
            completeSent(sm, 0, true);
    }
};
thread_local QueueHolder tlsQueue;

bool matchesFilter(const MSG& m, HWND filter, UINT lo, UINT hi) {
    if (filter == (HWND)(LONG_PTR)-1) {
        if (m.hwnd)
            return false;
    } else if (filter && m.hwnd != filter && !IsChild(filter, m.hwnd)) {
        return false;
    }
    // WM_QUIT passes any message-number filter.
    if ((lo == 0 && hi == 0) || m.message == WM_QUIT)
        return true;
    return m.message >= lo && m.message <= hi;
}

// The process that sent the message the thread is running (0: none).
thread_local DWORD t_sendingProcess = 0;

void deliverSent(const std::shared_ptr<ThreadQueue>& me, const std::shared_ptr<SentMessage>& sm) {
    auto w = findWindow(sm->hwnd);
    if (!w || w->tid != me->tid) {
        completeSent(sm, 0, true);
        return;
    }
    DWORD savedTime = me->messageTime;
    DWORD savedSender = std::exchange(t_sendingProcess, sm->senderPid);
    me->messageTime = sm->time;
    LRESULT r = callProc(w, sm->message, sm->wParam, sm->lParam);
    me->messageTime = savedTime;
    t_sendingProcess = savedSender;
    completeSent(sm, r, false);
}

// Runs the oldest message sent to the calling thread, if any; call with
// me->mutex held through `lock`, which is released while the procedure runs.
bool serveOne(const std::shared_ptr<ThreadQueue>& me, std::unique_lock<std::mutex>& lock) {
    me->lastPump = tickCount();
    if (me->sent.empty())
        return false;
    auto sm = me->sent.front();
    me->sent.pop_front();
    lock.unlock();
    deliverSent(me, sm);
    lock.lock();
    return true;
}

// Takes the next matching posted message (or WM_QUIT) off the queue; call
// with me->mutex held.
bool takePosted(ThreadQueue& me, MSG* out, HWND filter, UINT lo, UINT hi, bool remove) {
    auto it = std::find_if(me.posted.begin(), me.posted.end(),
                           [&](const MSG& m) { return matchesFilter(m, filter, lo, hi); });
    if (it != me.posted.end()) {
        *out = *it;
        if (remove)
            me.posted.erase(it);
        return true;
    }
    if (me.quitPosted && (!filter || filter == (HWND)(LONG_PTR)-1)) {
        *out = MSG{};
        out->message = WM_QUIT;
        out->wParam = static_cast<WPARAM>(me.quitCode);
        out->time = tickCount();
        if (remove)
            me.quitPosted = false;
        return true;
    }
    return false;
}

using Clock = std::chrono::steady_clock;

// Waits until the queue is signalled, `fd` (when given) has something to
// read or the deadline passes, with me->mutex held through `lock` (released
// meanwhile); true when `fd` can be read. A thread that serves connections
// of its own watches them too, as they are at each call (a connection it
// takes over while it waits is watched from its next turn), and serves what
// comes on them.
bool waitOnQueue(const std::shared_ptr<ThreadQueue>& me, std::unique_lock<std::mutex>& lock,
                 Clock::time_point deadline, int fd = -1) {
    if (me->linkEpoll < 0 && fd < 0) {
        if (deadline == Clock::time_point::max())
            me->wake.wait(lock);
        else
            me->wake.wait_until(lock, deadline);
        return false;
    }
    if (me->wakeFd < 0)
        me->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    pollfd p[3] = {{me->wakeFd, POLLIN, 0}, {me->linkEpoll, POLLIN, 0}, {fd, POLLIN, 0}};
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    }
    // Without an eventfd (out of descriptors) nothing wakes the poll: look
    // at the queue again now and then.
    if (me->wakeFd < 0)
        timeout = timeout < 0 ? kUnwakeableTurnMs : std::min(timeout, kUnwakeableTurnMs);
    lock.unlock();
    bool readable = false;
    if (poll(p, 3, timeout) > 0) {
        if (p[0].revents) {
            uint64_t count;
            [[maybe_unused]] auto n = read(p[0].fd, &count, sizeof count);
        }
        if (p[1].revents)
            serveOwnConnections(me);
        readable = p[2].revents != 0;
    }
    lock.lock();
    return readable;
}

// Common body of GetMessageW and PeekMessageW.
bool retrieve(MSG* msg, HWND filter, UINT lo, UINT hi, bool remove, bool wait) {
    auto me = currentQueue();
    std::unique_lock lock(me->mutex);
    bool lookedAtConnections = false;
    for (;;) {
        if (serveOne(me, lock))
            continue;
        if (takePosted(*me, msg, filter, lo, hi, remove)) {
            me->messageTime = msg->time;
            return true;
        }
        if (!wait) {
            // What has come on the thread's own connections counts as arrived.
            if (me->linkEpoll < 0 || std::exchange(lookedAtConnections, true))
                return false;
            lock.unlock();
            serveOwnConnections(me);
            lock.lock();
            continue;
        }
        me->pumping = true;
        waitOnQueue(me, lock, Clock::time_point::max());
        me->pumping = false;
    }
}

} // namespace

std::shared_ptr<ThreadQueue> currentQueue() {
    if (!tlsQueue.queue) {
        auto q = std::make_shared<ThreadQueue>(currentThreadId());
        q->lastPump = tickCount();
        std::lock_guard lock(table().mutex);
        table().byThread[q->tid] = q;
        tlsQueue.queue = q;
    }
    return tlsQueue.queue;
}

std::shared_ptr<ThreadQueue> findQueue(DWORD tid) {
    std::lock_guard lock(table().mutex);
    auto it = table().byThread.find(tid);
    return it == table().byThread.end() ? nullptr : it->second;
}

void notifyQueue(ThreadQueue& q) {
    q.wake.notify_one();
    if (q.wakeFd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = write(q.wakeFd, &one, sizeof one);
    }
}

bool isHung(ThreadQueue& q) {
    std::lock_guard lock(q.mutex);
    return !q.pumping && tickCount() - q.lastPump > kHungAfterMs;
}

void wakeQueue(ThreadQueue& q) {
    std::lock_guard lock(q.mutex);
    notifyQueue(q);
}

bool awaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    auto me = currentQueue();
    std::unique_lock lock(me->mutex);
    for (;;) {
        if (serveOne(me, lock))
            continue;
        me->pumping = true;
        bool readable = waitOnQueue(me, lock, deadline, fd);
        me->pumping = false;
        if (readable)
            return true;
        if (Clock::now() >= deadline)
            return false;
    }
}

void awaitServing(const std::function<bool()>& done, HWND window, UINT message) {
    auto me = currentQueue();
    std::unique_lock lock(me->mutex);
    for (;;) {
        if (done())
            return;
        if (serveOne(me, lock))
            continue;
        MSG msg;
        if (takePosted(*me, &msg, window, message, message, true)) {
            me->messageTime = msg.time;
            lock.unlock();
            DispatchMessageW(&msg);
            lock.lock();
            continue;
        }
        me->pumping = true;
        waitOnQueue(me, lock, Clock::time_point::max());
        me->pumping = false;
    }
}

bool queueSent(const std::shared_ptr<ThreadQueue>& target, std::shared_ptr<SentMessage> sm,
               DWORD* error) {
    sm->time = tickCount();
    std::lock_guard lock(target->mutex);
    if (!target->alive) {
        *error = ERROR_INVALID_WINDOW_HANDLE;
        return false;
    }
    target->sent.push_back(std::move(sm));
    notifyQueue(*target);
    return true;
}

bool sendToThread(const std::shared_ptr<ThreadQueue>& target, HWND hwnd, UINT message,
                  WPARAM wParam, LPARAM lParam, DWORD timeoutMs, bool block, bool abortIfHung,
                  LRESULT* result, DWORD* error) {
    auto me = currentQueue();
    if (abortIfHung && isHung(*target)) {
        *error = ERROR_TIMEOUT;
        return false;
    }
    auto sm = std::make_shared<SentMessage>();
    sm->hwnd = hwnd;
    sm->message = message;
    sm->wParam = wParam;
    sm->lParam = lParam;
    sm->sender = me;
    sm->senderPid = static_cast<DWORD>(getpid());
    if (!queueSent(target, sm, error))
        return false;
    auto deadline =
        timeoutMs == INFINITE ? Clock::time_point::max() : Clock::now() + realSpan(timeoutMs);
    std::unique_lock lock(me->mutex);
    while (!sm->done) {
        if (block)
            me->lastPump = tickCount();
        else if (serveOne(me, lock))
            continue;
        me->pumping = true;
        waitOnQueue(me, lock, deadline);
        me->pumping = false;
        if (!sm->done && Clock::now() >= deadline) {
            *error = ERROR_TIMEOUT;
            return false; // the receiver may still run it; nobody waits for the answer
        }
    }
    if (sm->failed) {
        *error = ERROR_INVALID_WINDOW_HANDLE;
        return false;
    }
    *result = sm->result;
    return true;
}

bool postToQueue(const std::shared_ptr<ThreadQueue>& target, const MSG& msg, DWORD* error) {
    std::lock_guard lock(target->mutex);
    if (!target->alive) {
        *error = ERROR_INVALID_WINDOW_HANDLE;
        return false;
    }
    if (target->posted.size() >= kMaxPostedMessages) {
        *error = ERROR_NOT_ENOUGH_QUOTA;
        return false;
    }
    target->posted.push_back(msg);
    notifyQueue(*target);
    return true;
}

} // namespace win32msg

using namespace win32msg;

namespace {

LRESULT sendMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT flags, DWORD timeoutMs,
                    bool* ok) {
    *ok = false;
    DWORD error = ERROR_INVALID_WINDOW_HANDLE;
    LRESULT result = 0;
    if (isLocalHwnd(hWnd)) {
        auto w = findWindow(hWnd);
        if (w && w->tid == currentThreadId()) {
            *ok = true;
            DWORD saved = std::exchange(t_sendingProcess, static_cast<DWORD>(getpid()));
            LRESULT r = callProc(w, Msg, wParam, lParam);
            t_sendingProcess = saved;
            return r;
        }
        if (w && sendToThread(w->queue, hWnd, Msg, wParam, lParam, timeoutMs, flags & SMTO_BLOCK,
                              flags & SMTO_ABORTIFHUNG, &result, &error)) {
            *ok = true;
            return result;
        }
    } else if (hWnd && crossesProcesses(Msg)) {
        // Messages the receiving process would refuse fail here at once.
        if (remoteSend(hWnd, Msg, wParam, lParam, flags, timeoutMs, &result, &error)) {
            *ok = true;
            return result;
        }
    } else if (hWnd) {
        error = ERROR_INVALID_PARAMETER;
    }
    setLastError(error);
    return 0;
}

} // namespace

WIN32_API LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    bool ok;
    return sendMessage(hWnd, Msg, wParam, lParam, SMTO_NORMAL, INFINITE, &ok);
}

WIN32_API LRESULT SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam,
                                      UINT fuFlags, UINT uTimeout, DWORD_PTR* lpdwResult) {
    bool ok;
    DWORD timeout = (fuFlags & SMTO_NOTIMEOUTIFNOTHUNG) ? INFINITE : uTimeout;
    LRESULT r = sendMessage(hWnd, Msg, wParam, lParam, fuFlags, timeout, &ok);
    if (!ok)
        return 0;
    if (lpdwResult)
        *lpdwResult = static_cast<DWORD_PTR>(r);
    return 1;
}

WIN32_API BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (!hWnd)
        return PostThreadMessageW(currentThreadId(), Msg, wParam, lParam);
    if (Msg == WM_COPYDATA) {
        setLastError(ERROR_MESSAGE_SYNC_ONLY);
        return FALSE;
    }
    DWORD error = ERROR_INVALID_WINDOW_HANDLE;
    if (isLocalHwnd(hWnd)) {
        auto w = findWindow(hWnd);
        MSG m{hWnd, Msg, wParam, lParam, tickCount(), {0, 0}};
        if (w && postToQueue(w->queue, m, &error))
            return TRUE;
    } else if (!crossesProcesses(Msg)) {
        error = ERROR_INVALID_PARAMETER;
    } else if (remotePost(hWnd, Msg, wParam, lParam, &error)) {
        return TRUE;
    }
    setLastError(error);
    return FALSE;
}

WIN32_API BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (Msg == WM_COPYDATA) {
        setLastError(ERROR_MESSAGE_SYNC_ONLY);
        return FALSE;
    }
    auto q = findQueue(idThread);
    MSG m{nullptr, Msg, wParam, lParam, tickCount(), {0, 0}};
    DWORD error = ERROR_INVALID_THREAD_ID;
    if (q && postToQueue(q, m, &error))
        return TRUE;
    setLastError(error == ERROR_NOT_ENOUGH_QUOTA ? error : ERROR_INVALID_THREAD_ID);
    return FALSE;
}

WIN32_API VOID PostQuitMessage(int nExitCode) {
    auto me = currentQueue();
    std::lock_guard lock(me->mutex);
    me->quitPosted = true;
    me->quitCode = nExitCode;
    notifyQueue(*me);
}

WIN32_API BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (!lpMsg || (hWnd && hWnd != (HWND)(LONG_PTR)-1 && !IsWindow(hWnd))) {
        setLastError(lpMsg ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return -1;
    }
    retrieve(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true, true);
    return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

WIN32_API BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax,
                            UINT wRemoveMsg) {
    if (!lpMsg) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return retrieve(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, wRemoveMsg & PM_REMOVE, false)
               ? TRUE
               : FALSE;
}

WIN32_API BOOL TranslateMessage(const MSG*) {
    // No keyboard here: nothing is ever translated into character messages.
    return FALSE;
}

WIN32_API LRESULT DispatchMessageW(const MSG* lpMsg) {
    if (!lpMsg || !lpMsg->hwnd)
        return 0;
    auto w = findWindow(lpMsg->hwnd);
    if (!w) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (w->tid != currentThreadId()) {
        setLastError(ERROR_WINDOW_OF_OTHER_THREAD);
        return 0;
    }
    return callProc(w, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

WIN32_API LONG GetMessageTime(void) {
    return static_cast<LONG>(currentQueue()->messageTime);
}

WIN32_API DWORD WINAPI CompatWin32_SendingProcessId(void) {
    return t_sendingProcess;
}
