// Windows of other processes: WM_COPYDATA, posted messages, lookups and
// state changes carried over one AF_UNIX socket per published window, for
// peers of the same user only.
#include "messaging_internal.h"

#include "internal/sockets.h"

#include <win32/control.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

namespace win32msg {
namespace {

using Clock = std::chrono::steady_clock;

// A peer that stops mid-request is dropped after this long.
constexpr int kIoTimeoutMs = 5000;
// Connecting waits at most this long for room in a window's backlog.
constexpr int kConnectTimeoutMs = 2000;
// A lookup (FindWindowW, IsWindow, ...) waits this long for the windows it
// asks, all at once; one that has not answered by then is passed over.
constexpr int kLookupTimeoutMs = 2000;
// How long the accepting thread waits for a peer to take a reply it writes
// itself (see continueArriving).
constexpr int kInlineReplyMs = 100;
// After an accept error such as EMFILE, accepting pauses this long.
constexpr int kAcceptBackoffMs = 100;
// Accepted connections whose header is still coming, and sends waiting for
// a handler thread, at most (each).
constexpr size_t kMaxWaitingConnections = 256;

std::string hwndName(HWND hwnd) {
    char name[32];
    std::snprintf(name, sizeof name, "%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(hwnd)));
    return name;
}

uint64_t wireHandle(HWND hwnd) {
    return reinterpret_cast<uintptr_t>(hwnd);
}

// A file of the per-user runtime folder; empty when there is no such folder,
// and then nothing crosses between processes.
std::string runtimePath(const char* name) {
    std::string base = CompatWin32_RuntimeDirectory();
    return base.empty() ? base : base + "/" + name;
}

std::string windowsDirectory() {
    return runtimePath("windows");
}

// The windows directory stays open so that socket addresses can go through
// /proc/self/fd and stay short whatever the length of the runtime path.
int windowsDirFd() {
    static std::mutex m;
    static std::string path;
    static int fd = -1;
    std::lock_guard lock(m);
    std::string wanted = windowsDirectory();
    if (wanted.empty())
        return -1;
    if (fd < 0 || wanted != path) {
        mkdir(wanted.c_str(), 0700);
        int nfd = open(wanted.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (nfd < 0)
            return -1;
        if (fd >= 0)
            close(fd);
        fd = nfd;
        path = wanted;
    }
    return fd;
}

using win32::sockets::peerIsSameUser;

bool socketAddress(const std::string& name, sockaddr_un* addr, socklen_t* len) {
    return win32::sockets::addressIn(windowsDirFd(), name, addr, len);
}

Clock::time_point after(int milliseconds) {
    return Clock::now() + std::chrono::milliseconds(milliseconds);
}

// Milliseconds left for poll(): -1 for no deadline.
int remainingMs(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max())
        return -1;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

bool waitFor(int fd, short events, Clock::time_point deadline) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = poll(&p, 1, remainingMs(deadline));
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
    }
}

bool readFull(int fd, void* buffer, size_t size, Clock::time_point deadline) {
    auto* p = static_cast<char*>(buffer);
    while (size > 0) {
        if (!waitFor(fd, POLLIN, deadline))
            return false;
        ssize_t n = recv(fd, p, size, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// False with errno ETIMEDOUT when the peer did not take it all in time.
bool writeFull(int fd, const void* buffer, size_t size, Clock::time_point deadline) {
    auto* p = static_cast<const char*>(buffer);
    while (size > 0) {
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            if (!waitFor(fd, POLLOUT, deadline)) {
                errno = ETIMEDOUT;
                return false;
            }
            continue;
        }
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Starts a detached thread; false when the system has none to give.
bool startThread(void (*body)()) {
    try {
        std::thread(body).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// --- Receiving side -------------------------------------------------------------

struct Server {
    std::mutex mutex;
    std::map<HWND, int> listeners;
    std::vector<int> retired; // closed by the server thread, which may be polling them
    int wakePipe[2] = {-1, -1};
    bool started = false;
};

Server& server() {
    static Server* s = new Server;
    return *s;
}

void wakeServer(Server& s) {
    char c = 1;
    [[maybe_unused]] auto n = write(s.wakePipe[1], &c, 1);
}

void reply(int fd, const WireReply& r, Clock::time_point deadline,
           const std::wstring* cls = nullptr, const std::wstring* title = nullptr) {
    auto out = encodeReply(r, cls, title);
    writeFull(fd, out.data(), out.size(), deadline);
}

// True once the peer has closed its end: nobody waits for the answer.
bool hungUp(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void serveRequest(int fd, HWND hwnd, const WireRequest& req, std::vector<char> payload,
                  Clock::time_point replyDeadline) {
    WireReply r;
    auto w = findWindow(hwnd);
    auto op = static_cast<WireOp>(req.op);
    if (op == WireOp::Post) {
        // Posts are not answered: the sender has gone on.
        MSG m{hwnd, req.message, req.wParam, static_cast<LPARAM>(req.lParam), tickCount(), {0, 0}};
        DWORD error;
        if (w)
            postToQueue(w->queue, m, &error);
        return;
    }
    if (!w) {
        r.error = ERROR_INVALID_WINDOW_HANDLE;
        reply(fd, r, replyDeadline);
        return;
    }
    switch (op) {
    case WireOp::Describe: {
        WindowInfo info;
        if (!describeLocal(hwnd, &info)) {
            r.error = ERROR_INVALID_WINDOW_HANDLE;
            reply(fd, r, replyDeadline);
            return;
        }
        r.ok = 1;
        r.pid = info.pid;
        r.tid = info.tid;
        r.kind = static_cast<uint32_t>(info.kind);
        r.state = info.state;
        reply(fd, r, replyDeadline, &info.className, &info.title);
        return;
    }
    case WireOp::Send: {
        // The request becomes a message sent to the window's thread, so it runs
        // inside that thread's message loop while this connection waits. The
        // message keeps the data it carries until the procedure has run.
        auto sm = std::make_shared<SentMessage>();
        sm->hwnd = hwnd;
        sm->message = req.message;
        sm->wParam = static_cast<WPARAM>(req.wParam);
        sm->lParam = static_cast<LPARAM>(req.lParam);
        if (req.message == WM_COPYDATA) {
            sm->data = std::move(payload);
            sm->copyData = COPYDATASTRUCT{static_cast<ULONG_PTR>(req.dwData), req.cbData,
                                          req.cbData ? sm->data.data() : nullptr};
            sm->lParam = reinterpret_cast<LPARAM>(&sm->copyData);
        }
        LRESULT result = 0;
        DWORD error = 0;
        r.ok =
            sendToThread(w->queue, std::move(sm), req.timeoutMs, true, req.flags & SMTO_ABORTIFHUNG,
                         &result, &error, [fd] { return hungUp(fd); });
        r.result = result;
        r.error = error;
        break;
    }
    case WireOp::State: {
        DWORD error = 0;
        r.result = applyStateOp(hwnd, static_cast<StateOp>(req.arg), req.arg2, &error);
        r.ok = error == 0;
        r.error = error;
        break;
    }
    default:
        return; // refused by decodeRequest
    }
    reply(fd, r, replyDeadline);
}

// Connections are served in two steps. The accepting thread reads each
// request header as it comes, for all connections at once, and checks it:
// what a peer sends is checked here, whatever the sending side checked, and
// a request that fails is dropped without an answer. Requests that need no
// window thread (lookups, state changes, posts) are served there and then,
// so that they are answered even while every handler thread waits for a
// window. Sends go to a bounded pool of handler threads that grows while
// every thread is busy; the others wait their turn. One process occupies at
// most kMaxServedPerPeer threads at a time, and has at most
// kMaxConnectionsPerPeer connections in service, waiting or arriving; more
// are refused (ERROR_NOT_ENOUGH_QUOTA).
struct Connection {
    int fd;
    HWND hwnd;
    pid_t peer;
    WireRequest req;
};

// Refuses a connection with an answer (which always fits in the empty buffer
// of a new connection), so that the sender learns why.
void refuse(int fd, DWORD error) {
    WireReply r;
    r.error = error;
    auto out = encodeReply(r);
    [[maybe_unused]] auto n = send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
}

// Reads the data of a checked send and serves it.
void handleSend(const Connection& c) {
    std::vector<char> payload(c.req.cbData);
    if (c.req.cbData && !readFull(c.fd, payload.data(), payload.size(), after(kIoTimeoutMs)))
        return;
    serveRequest(c.fd, c.hwnd, c.req, std::move(payload), after(kIoTimeoutMs));
}

struct PeerLoad {
    int served = 0;
    int waiting = 0;
};

struct Handlers {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Connection> waiting;
    std::map<pid_t, PeerLoad> peers;
    int threads = 0;
    int idle = 0;
};

Handlers& handlers() {
    static Handlers* h = new Handlers;
    return *h;
}

// The oldest waiting connection whose process may have another thread.
std::deque<Connection>::iterator nextServable(Handlers& h) {
    return std::find_if(h.waiting.begin(), h.waiting.end(), [&](const Connection& c) {
        return h.peers[c.peer].served < kMaxServedPerPeer;
    });
}

// A thread counts as idle from its start (see queueSend).
void handlerLoop() {
    Handlers& h = handlers();
    std::unique_lock lock(h.mutex);
    for (;;) {
        h.ready.wait(lock, [&] { return nextServable(h) != h.waiting.end(); });
        --h.idle;
        auto next = nextServable(h);
        Connection c = *next;
        h.waiting.erase(next);
        PeerLoad& load = h.peers[c.peer];
        --load.waiting;
        ++load.served;
        lock.unlock();
        try {
            handleSend(c);
        } catch (const std::exception&) {
            // Out of memory for this one: it ends unanswered.
        }
        close(c.fd);
        lock.lock();
        auto it = h.peers.find(c.peer);
        if (--it->second.served == 0 && it->second.waiting == 0)
            h.peers.erase(it);
        ++h.idle;
        h.ready.notify_all(); // another of its connections may be servable now
    }
}

// Hands a checked send to the pool; `arriving` is the number of the peer's
// connections still arriving.
void queueSend(const Connection& c, int arriving) {
    Handlers& h = handlers();
    std::lock_guard lock(h.mutex);
    PeerLoad load;
    if (auto it = h.peers.find(c.peer); it != h.peers.end())
        load = it->second;
    if (load.served + load.waiting + arriving >= kMaxConnectionsPerPeer ||
        h.waiting.size() >= kMaxWaitingConnections) {
        refuse(c.fd, ERROR_NOT_ENOUGH_QUOTA);
        return;
    }
    // A thread more when the idle ones are fewer than the connections they
    // could take now (counting this one).
    ++load.waiting;
    int servable = 0;
    for (auto& [pid, other] : h.peers) {
        const PeerLoad& l = pid == c.peer ? load : other;
        servable += std::min(l.waiting, std::max(0, kMaxServedPerPeer - l.served));
    }
    if (!h.peers.count(c.peer))
        servable += std::min(load.waiting, kMaxServedPerPeer);
    if (h.idle < servable && h.threads < kMaxConnectionHandlers && startThread(handlerLoop)) {
        ++h.threads;
        ++h.idle;
    }
    if (h.threads == 0) {
        refuse(c.fd, ERROR_NOT_ENOUGH_MEMORY); // no thread could be started to serve it
        return;
    }
    ++h.peers[c.peer].waiting;
    h.waiting.push_back(c);
    h.ready.notify_all();
}

// The connections of the peer in service or waiting in the pool.
int queuedBy(pid_t peer) {
    Handlers& h = handlers();
    std::lock_guard lock(h.mutex);
    auto it = h.peers.find(peer);
    return it == h.peers.end() ? 0 : it->second.served + it->second.waiting;
}

// A connection whose request header has not all come yet.
struct Arriving {
    int fd;
    HWND hwnd;
    pid_t peer;
    Clock::time_point deadline;
    char header[sizeof(WireRequest)];
    size_t have = 0;
};

// Reads what has come of a header; true when done with the connection
// (served, queued or dropped).
bool continueArriving(Arriving& a, int arrivingOfPeer) {
    ssize_t n = recv(a.fd, a.header + a.have, sizeof a.header - a.have, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return false;
    if (n <= 0) {
        close(a.fd);
        return true;
    }
    a.have += static_cast<size_t>(n);
    if (a.have < sizeof a.header)
        return false;
    Connection c{a.fd, a.hwnd, a.peer, {}};
    if (!decodeRequest(a.header, sizeof a.header, wireHandle(a.hwnd), &c.req)) {
        close(a.fd);
        return true;
    }
    if (c.req.op == static_cast<uint32_t>(WireOp::Send)) {
        queueSend(c, arrivingOfPeer - 1);
        return true;
    }
    try {
        serveRequest(a.fd, a.hwnd, c.req, {}, after(kInlineReplyMs));
    } catch (const std::exception&) {
        // Out of memory for this one: it ends unanswered.
    }
    close(a.fd);
    return true;
}

void serverLoop() {
    Server& s = server();
    std::vector<pollfd> fds;
    std::vector<HWND> owners;
    std::vector<Arriving> arriving;
    std::map<pid_t, int> arrivingPerPeer;
    Clock::time_point pausedUntil{};
    for (;;) {
        fds.assign(1, pollfd{s.wakePipe[0], POLLIN, 0});
        owners.assign(1, nullptr);
        bool paused = Clock::now() < pausedUntil;
        {
            std::lock_guard lock(s.mutex);
            for (int fd : s.retired)
                close(fd);
            s.retired.clear();
            for (auto& [h, fd] : s.listeners) {
                if (paused)
                    break;
                fds.push_back(pollfd{fd, POLLIN, 0});
                owners.push_back(h);
            }
        }
        size_t firstArriving = fds.size();
        auto wakeAt = paused ? pausedUntil : Clock::time_point::max();
        for (auto& a : arriving) {
            fds.push_back(pollfd{a.fd, POLLIN, 0});
            wakeAt = std::min(wakeAt, a.deadline);
        }
        int r = poll(fds.data(), fds.size(), remainingMs(wakeAt));
        if (r < 0) {
            if (errno != EINTR)
                pausedUntil = after(kAcceptBackoffMs);
            continue;
        }
        if (fds[0].revents) {
            char buffer[64];
            while (read(s.wakePipe[0], buffer, sizeof buffer) > 0) {
            }
        }
        // Headers that came, and connections whose peer took too long.
        auto now = Clock::now();
        std::vector<Arriving> still;
        for (size_t k = 0; k < arriving.size(); ++k) {
            Arriving& a = arriving[k];
            bool done;
            if (fds[firstArriving + k].revents) {
                done = continueArriving(a, arrivingPerPeer[a.peer]);
            } else {
                done = now >= a.deadline;
                if (done)
                    close(a.fd);
            }
            if (!done)
                still.push_back(a);
            else if (--arrivingPerPeer[a.peer] == 0)
                arrivingPerPeer.erase(a.peer);
        }
        arriving.swap(still);
        for (size_t i = 1; i < firstArriving; ++i) {
            if (!fds[i].revents)
                continue;
            for (;;) {
                int c = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    if (errno == EINTR || errno == ECONNABORTED)
                        continue;
                    // Out of descriptors or memory: the connection stays in
                    // the backlog, and polling again at once would only spin.
                    if (errno != EAGAIN && errno != EWOULDBLOCK)
                        pausedUntil = after(kAcceptBackoffMs);
                    break;
                }
                ucred cred{};
                socklen_t len = sizeof cred;
                if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
                    cred.uid != geteuid()) {
                    close(c);
                    continue;
                }
                int& mine = arrivingPerPeer[cred.pid];
                if (arriving.size() >= kMaxWaitingConnections ||
                    mine + queuedBy(cred.pid) >= kMaxConnectionsPerPeer) {
                    if (mine == 0)
                        arrivingPerPeer.erase(cred.pid);
                    refuse(c, ERROR_NOT_ENOUGH_QUOTA);
                    continue;
                }
                ++mine;
                arriving.push_back(Arriving{c, owners[i], cred.pid, after(kIoTimeoutMs), {}, 0});
            }
        }
    }
}

// --- Sending side ---------------------------------------------------------------

// Opens a connection to a window's socket, waiting no longer than the
// deadline (and kConnectTimeoutMs) for room in its backlog.
int connectTo(HWND hwnd, Clock::time_point deadline, DWORD* error) {
    *error = ERROR_INVALID_WINDOW_HANDLE;
    sockaddr_un addr;
    socklen_t len;
    std::string name = hwndName(hwnd);
    if (!socketAddress(name, &addr, &len))
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // A blocking connect to a local socket waits for backlog room as long as
    // the send timeout allows.
    int ms = remainingMs(deadline);
    ms = std::max(1, ms < 0 ? kConnectTimeoutMs : std::min(ms, kConnectTimeoutMs));
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        // A socket left by a process that has ended: no such window. Handles
        // are not reused, so the name can go.
        if (errno == ECONNREFUSED)
            unlinkat(windowsDirFd(), name.c_str(), 0);
        else if (errno == EAGAIN || errno == EINPROGRESS)
            *error = ERROR_TIMEOUT;
        close(fd);
        return -1;
    }
    if (!peerIsSameUser(fd)) {
        *error = ERROR_ACCESS_DENIED;
        close(fd);
        return -1;
    }
    return fd;
}

// Waits for the reply; a thread with a message queue serves the messages
// sent to it meanwhile, as it would while waiting for a thread of its own.
bool awaitReply(int fd, Clock::time_point deadline, bool serveQueue) {
    if (!serveQueue)
        return waitFor(fd, POLLIN, deadline);
    auto me = currentQueue();
    int wakeFd;
    {
        std::lock_guard lock(me->mutex);
        if (me->wakeFd < 0)
            me->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        wakeFd = me->wakeFd;
    }
    for (;;) {
        serveSentMessages(me);
        pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        {
            std::lock_guard lock(me->mutex);
            me->pumping = true;
        }
        int r = poll(p, 2, remainingMs(deadline));
        {
            std::lock_guard lock(me->mutex);
            me->pumping = false;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        if (p[1].revents) {
            uint64_t count;
            [[maybe_unused]] auto n = read(wakeFd, &count, sizeof count);
        }
        if (p[0].revents)
            return true;
    }
}

// Reads and checks a reply: every length is checked before anything is
// allocated for it.
bool readReply(int fd, Clock::time_point deadline, WireReply* r, std::wstring* cls,
               std::wstring* title) {
    char header[sizeof(WireReply)];
    size_t textBytes = 0;
    if (!readFull(fd, header, sizeof header, deadline) ||
        !decodeReply(header, sizeof header, r, &textBytes))
        return false;
    std::vector<char> text(textBytes);
    std::wstring c, t;
    if (!readFull(fd, text.data(), text.size(), deadline) ||
        !decodeReplyText(*r, text.data(), text.size(), &c, &t))
        return false;
    if (cls)
        *cls = std::move(c);
    if (title)
        *title = std::move(t);
    return true;
}

// Sends a request (and its data) and waits for the reply until the deadline.
bool exchange(HWND hwnd, const WireRequest& req, const void* payload, WireReply* r,
              Clock::time_point deadline, bool serveQueue, DWORD* error) {
    int fd = connectTo(hwnd, deadline, error);
    if (fd < 0)
        return false;
    auto writeDeadline = std::min(deadline, after(kIoTimeoutMs));
    bool sent = writeFull(fd, &req, sizeof req, writeDeadline) &&
                (!req.cbData || writeFull(fd, payload, req.cbData, writeDeadline));
    bool writeTimedOut = !sent && errno == ETIMEDOUT;
    if (sent && !awaitReply(fd, deadline, serveQueue)) {
        close(fd);
        *error = ERROR_TIMEOUT;
        return false;
    }
    // A refusal is answered at once, maybe before the request was all written.
    bool ok = (sent || waitFor(fd, POLLIN, Clock::now())) &&
              readReply(fd, after(kIoTimeoutMs), r, nullptr, nullptr);
    close(fd);
    if (!ok) {
        // The window went away meanwhile, or stopped taking requests.
        *error = writeTimedOut ? ERROR_TIMEOUT : ERROR_INVALID_WINDOW_HANDLE;
        return false;
    }
    if (!r->ok) {
        *error = r->error ? r->error : ERROR_INVALID_WINDOW_HANDLE;
        return false;
    }
    return true;
}

WireRequest request(HWND hwnd, WireOp op) {
    WireRequest req;
    req.op = static_cast<uint32_t>(op);
    req.hwnd = wireHandle(hwnd);
    return req;
}

// Runs `body`; an exception (memory, threads) must not leave the Win32 call
// that got here, so it ends as a failure.
template <typename F> bool guarded(DWORD* error, F&& body) {
    try {
        return body();
    } catch (const std::exception&) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
}

// One window asked for its description; the answer is read as it comes.
struct Lookup {
    HWND hwnd = nullptr;
    int fd = -1;
    bool connected = false;
    bool failed = false;
    std::vector<char> buffer = std::vector<char>(sizeof(WireReply));
    size_t have = 0;
    bool haveHeader = false;
    WireReply reply;
};

// Opens the connection and sends the request without waiting; false when
// the window cannot be asked (gone, another user's), true when asked or when
// its backlog is full for now (connected stays false).
bool startLookup(Lookup& l) {
    sockaddr_un addr;
    socklen_t len;
    std::string name = hwndName(l.hwnd);
    if (!socketAddress(name, &addr, &len))
        return false;
    if (l.fd < 0)
        l.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (l.fd < 0)
        return false;
    if (connect(l.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        if (errno == EAGAIN)
            return true; // try again shortly
        if (errno == ECONNREFUSED)
            unlinkat(windowsDirFd(), name.c_str(), 0);
        return false;
    }
    WireRequest req = request(l.hwnd, WireOp::Describe);
    l.connected = peerIsSameUser(l.fd) &&
                  send(l.fd, &req, sizeof req, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req);
    return l.connected;
}

// Reads what has come; true once the lookup is over, answered or not.
bool continueLookup(Lookup& l, WindowInfo* info, bool* answered) {
    for (;;) {
        ssize_t n = recv(l.fd, l.buffer.data() + l.have, l.buffer.size() - l.have, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR))
            continue;
        if (n < 0 && errno == EAGAIN)
            return false;
        if (n <= 0)
            return true;
        l.have += static_cast<size_t>(n);
        if (l.have < l.buffer.size())
            continue;
        if (!l.haveHeader) {
            size_t textBytes = 0;
            if (!decodeReply(l.buffer.data(), l.buffer.size(), &l.reply, &textBytes) || !l.reply.ok)
                return true;
            l.haveHeader = true;
            l.buffer.assign(textBytes, 0);
            l.have = 0;
            if (textBytes)
                continue;
        }
        if (!decodeReplyText(l.reply, l.buffer.data(), l.buffer.size(), &info->className,
                             &info->title))
            return true;
        info->hwnd = l.hwnd;
        info->pid = l.reply.pid;
        info->tid = l.reply.tid;
        info->kind = static_cast<WindowKind>(l.reply.kind);
        info->state = l.reply.state;
        *answered = true;
        return true;
    }
}

// Asks every listed window for its description at once and waits for the
// answers until one deadline: a window that does not answer delays the
// others by no more than that. Answers come back in the order asked.
std::vector<WindowInfo> describeAll(const std::vector<HWND>& handles) {
    auto deadline = after(kLookupTimeoutMs);
    std::vector<Lookup> lookups(handles.size());
    std::vector<std::optional<WindowInfo>> answers(handles.size());
    std::vector<size_t> open;
    for (size_t i = 0; i < handles.size(); ++i) {
        lookups[i].hwnd = handles[i];
        if (startLookup(lookups[i]))
            open.push_back(i);
    }
    std::vector<pollfd> fds;
    while (!open.empty()) {
        fds.clear();
        bool retrying = false;
        for (size_t i : open) {
            Lookup& l = lookups[i];
            if (!l.connected && !l.failed && !startLookup(l))
                l.failed = true;
            retrying = retrying || (!l.connected && !l.failed);
            fds.push_back(pollfd{l.connected ? l.fd : -1, POLLIN, 0});
        }
        int wait = remainingMs(deadline);
        if (wait == 0)
            break;
        int r = poll(fds.data(), fds.size(), retrying ? std::min(wait, 10) : wait);
        if (r < 0 && errno != EINTR)
            break;
        std::vector<size_t> still;
        for (size_t k = 0; k < open.size(); ++k) {
            Lookup& l = lookups[open[k]];
            bool answered = false;
            WindowInfo info;
            bool over = l.failed || (fds[k].revents && continueLookup(l, &info, &answered));
            if (answered)
                answers[open[k]] = std::move(info);
            if (!over)
                still.push_back(open[k]);
        }
        open.swap(still);
    }
    std::vector<WindowInfo> out;
    for (size_t i = 0; i < lookups.size(); ++i) {
        if (lookups[i].fd >= 0)
            close(lookups[i].fd);
        if (answers[i])
            out.push_back(std::move(*answers[i]));
    }
    return out;
}

} // namespace

HWND allocateHwnd() {
    // Even values from 0x10000 up to 0x7FFFFFFE: clear of the special
    // handles and unchanged by sign extension from 32 bits.
    constexpr uint32_t kBase = 0x10000, kCount = (0x7FFFFFFEu - kBase) / 2;
    static std::mutex m;
    static uint32_t* shared = nullptr;
    static uint32_t local = 0;
    std::lock_guard lock(m);
    if (!shared) {
        std::string path = runtimePath("window-handles");
        int fd = path.empty() ? -1 : open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 && ftruncate(fd, sizeof(uint64_t)) == 0) {
            void* p = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED)
                shared = static_cast<uint32_t*>(p);
        }
        if (fd >= 0)
            close(fd);
        if (!shared)
            local = static_cast<uint32_t>(getpid()) << 12; // no runtime folder: best effort
    }
    uint32_t n = shared ? std::atomic_ref<uint32_t>(*shared).fetch_add(1) : local++;
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(kBase + 2 * (n % kCount)));
}

std::string socketPathOf(HWND hwnd) {
    std::string dir = windowsDirectory();
    if (!hwnd || dir.empty())
        return {};
    return dir + "/" + hwndName(hwnd);
}

void publishWindow(HWND hwnd) {
    int dirFd = windowsDirFd();
    if (dirFd < 0)
        return;
    std::string name = hwndName(hwnd);
    std::string temp = "." + name + ".new";
    sockaddr_un addr;
    socklen_t len;
    if (!socketAddress(temp, &addr, &len))
        return;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return;
    unlinkat(dirFd, temp.c_str(), 0);
    // Bound and listening before it gets its name, so that a name that
    // refuses connections always means a window that is gone.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 64) != 0 ||
        renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) {
        unlinkat(dirFd, temp.c_str(), 0);
        close(fd);
        return;
    }
    Server& s = server();
    std::lock_guard lock(s.mutex);
    if (!s.started) {
        if (s.wakePipe[0] < 0 && pipe2(s.wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            s.wakePipe[0] = s.wakePipe[1] = -1;
        }
        if (s.wakePipe[0] < 0 || !startThread(serverLoop)) {
            unlinkat(dirFd, name.c_str(), 0); // not reachable from outside, then
            close(fd);
            return;
        }
        s.started = true;
    }
    s.listeners[hwnd] = fd;
    wakeServer(s);
}

void unpublishWindow(HWND hwnd) {
    Server& s = server();
    std::lock_guard lock(s.mutex);
    auto it = s.listeners.find(hwnd);
    if (it == s.listeners.end())
        return;
    unlinkat(windowsDirFd(), hwndName(hwnd).c_str(), 0);
    s.retired.push_back(it->second);
    s.listeners.erase(it);
    wakeServer(s);
}

std::vector<WindowInfo> remoteWindows(WindowKind kind) {
    std::vector<WindowInfo> out;
    DWORD error;
    guarded(&error, [&] {
        std::vector<HWND> handles;
        if (DIR* d = opendir(windowsDirectory().c_str())) {
            while (dirent* e = readdir(d)) {
                if (std::strlen(e->d_name) != 16)
                    continue;
                char* end = nullptr;
                auto value = std::strtoull(e->d_name, &end, 16);
                HWND h = reinterpret_cast<HWND>(static_cast<uintptr_t>(value));
                if (*end == '\0' && value && !isLocalHwnd(h))
                    handles.push_back(h);
            }
            closedir(d);
        }
        std::sort(handles.begin(), handles.end());
        for (auto& info : describeAll(handles))
            if (info.kind == kind)
                out.push_back(std::move(info));
        return true;
    });
    return out;
}

bool describeRemote(HWND hwnd, WindowInfo* info) {
    DWORD error;
    return guarded(&error, [&] {
        auto found = describeAll({hwnd});
        if (found.empty())
            return false;
        *info = std::move(found.front());
        return true;
    });
}

bool remoteSend(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, DWORD timeoutMs,
                LRESULT* result, DWORD* error) {
    WireRequest req = request(hwnd, WireOp::Send);
    req.message = message;
    req.wParam = wParam;
    req.lParam = lParam;
    req.flags = flags;
    req.timeoutMs = timeoutMs;
    const void* payload = nullptr;
    if (message == WM_COPYDATA) {
        auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (!cds || cds->cbData > COMPAT_MAX_COPYDATA_BYTES || (cds->cbData && !cds->lpData)) {
            *error = ERROR_INVALID_PARAMETER;
            return false;
        }
        req.lParam = 0;
        req.dwData = cds->dwData;
        req.cbData = cds->cbData;
        payload = cds->lpData;
    }
    auto deadline =
        timeoutMs == INFINITE ? Clock::time_point::max() : Clock::now() + realSpan(timeoutMs);
    return guarded(error, [&] {
        WireReply r;
        if (!exchange(hwnd, req, payload, &r, deadline, !(flags & SMTO_BLOCK), error))
            return false;
        *result = static_cast<LRESULT>(r.result);
        return true;
    });
}

bool remotePost(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, DWORD* error) {
    // Fire and forget: the request is handed to the window's socket and the
    // call returns; nothing waits for the other process.
    WireRequest req = request(hwnd, WireOp::Post);
    req.message = message;
    req.wParam = wParam;
    req.lParam = lParam;
    return guarded(error, [&] {
        int fd = connectTo(hwnd, after(kConnectTimeoutMs), error);
        if (fd < 0)
            return false;
        bool ok = writeFull(fd, &req, sizeof req, after(kConnectTimeoutMs));
        close(fd);
        if (!ok)
            *error = ERROR_TIMEOUT;
        return ok;
    });
}

bool remoteStateOp(HWND hwnd, StateOp op, int arg, LRESULT* result, DWORD* error) {
    WireRequest req = request(hwnd, WireOp::State);
    req.arg = static_cast<int32_t>(op);
    req.arg2 = arg;
    return guarded(error, [&] {
        WireReply r;
        if (!exchange(hwnd, req, nullptr, &r, after(kIoTimeoutMs), false, error))
            return false;
        *result = static_cast<LRESULT>(r.result);
        return true;
    });
}

void setForegroundRecord(HWND hwnd) {
    std::string path = runtimePath("foreground");
    if (path.empty())
        return;
    std::string temp =
        path + "." + std::to_string(getpid()) + "." + std::to_string(currentThreadId()) + ".new";
    if (FILE* f = std::fopen(temp.c_str(), "w")) {
        std::fprintf(f, "%s\n", hwndName(hwnd).c_str());
        std::fclose(f);
        std::rename(temp.c_str(), path.c_str());
    }
}

HWND foregroundRecord() {
    HWND h = nullptr;
    std::string path = runtimePath("foreground");
    if (FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "r")) {
        unsigned long long value = 0;
        if (std::fscanf(f, "%llx", &value) == 1)
            h = reinterpret_cast<HWND>(static_cast<uintptr_t>(value));
        std::fclose(f);
    }
    return h;
}

} // namespace win32msg
