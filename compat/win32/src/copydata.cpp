// Windows of other processes: WM_COPYDATA, posted messages and state
// changes carried over one AF_UNIX socket per process, for peers of the same
// user only. Lookups never come here: they read the window table
// (window_table.cpp).
//
// Receiving: one thread per process takes every connection through epoll,
// reads requests as they come and never waits for a window: a send is
// queued to the window's thread, which writes the reply itself when its
// procedure returns. While a send is in service its connection reads no
// further request. Connections and waiting sends are capped per process,
// and a connection that brings no request soon after it is accepted ends:
// a peer holds a room only by using it.
//
// Sending: a thread keeps its connections to the processes it talks to and
// sends one request at a time on each; one left idle for a while is closed
// before it would be used again.
#include "messaging_internal.h"

#include "internal/sockets.h"

#include <win32/control.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <thread>

namespace win32msg {
namespace {

using Clock = std::chrono::steady_clock;

// A request that has begun to come, or a reply being taken, is given this
// long; a peer that stalls longer is dropped.
constexpr int kIoTimeoutMs = 5000;
// Connecting waits at most this long for room in a process's backlog.
constexpr int kConnectTimeoutMs = 2000;
// After an accept error such as EMFILE, accepting pauses this long.
constexpr int kAcceptBackoffMs = 100;
// Requests read from one connection before the others get their turn.
constexpr int kRequestsPerTurn = 16;
// Connections a thread keeps open to other processes, at most, and how long
// it keeps one that it does not use.
constexpr size_t kLinksPerThread = 8;
constexpr auto kLinkIdle = std::chrono::seconds(30);
// How often the serving thread looks for threads that stopped serving the
// connections they took over (see reclaimFromHungThreads()).
constexpr auto kHungCheck = std::chrono::seconds(1);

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
    static const int fd = [] {
        std::string path = windowsDirectory();
        if (path.empty())
            return -1;
        mkdir(path.c_str(), 0700);
        return open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }();
    return fd;
}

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
        ssize_t n = recv(fd, p, size, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            if (!waitFor(fd, POLLIN, deadline))
                return false;
            continue;
        }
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

// --- Receiving side -------------------------------------------------------------

enum class Phase { Reading, Serving, Writing };

// What one peer process has here: connections and sends waiting (counted
// down by whichever thread completes them).
struct PeerLoad {
    int connections = 0;
    std::atomic<int> sends{0};
};

// One peer's connection. Its requests are read by whoever watches it (the
// serving thread, or the window thread that adopted it, see adopt()), always
// under the server's mutex. The phase, the epoll set that watches it and
// what is left to write are shared with the thread that answers a send,
// under `mutex`; the descriptor is closed only under both, so that nobody
// writes to a number reused meanwhile.
struct Connection {
    Connection(int fd, pid_t peer, std::shared_ptr<PeerLoad> load, int watcher)
        : fd(fd), peer(peer), load(std::move(load)), watcher(watcher) {}
    const int fd;
    const pid_t peer;
    const std::shared_ptr<PeerLoad> load;
    // Under the server's mutex: the request coming in.
    char header[sizeof(WireRequest)];
    size_t have = 0;
    bool haveHeader = false;
    WireRequest req;
    std::vector<char> payload;
    Clock::time_point deadline = Clock::time_point::max();
    DWORD owner = 0; // the thread that adopted it (also under `mutex` to change)
    // Under `mutex`.
    std::mutex mutex;
    Phase phase = Phase::Reading;
    bool closed = false;
    int watcher;           // the epoll set that watches it
    std::vector<char> out; // a reply not yet all taken
};

struct Server {
    std::mutex mutex; // what follows, and the reading and serving of requests
    bool tried = false;
    bool running = false;
    int epollFd = -1;
    int listenFd = -1;
    int wakeFd = -1;
    std::thread::id servingThread;
    std::map<int, std::shared_ptr<Connection>> connections;
    std::map<pid_t, std::shared_ptr<PeerLoad>> peers;
    std::set<int> timed; // connections with a deadline
    Clock::time_point pausedUntil = Clock::time_point::max();
    bool anyOwned = false; // some connection is served by a window thread
    Clock::time_point nextHungCheck;
};

Server& server() {
    static Server* s = new Server;
    return *s;
}

void watch(int set, int fd, uint32_t events, int op = EPOLL_CTL_MOD) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(set, op, fd, &ev);
}

constexpr uint32_t kReading = EPOLLIN | EPOLLRDHUP;
constexpr uint32_t kServing = EPOLLRDHUP;
constexpr uint32_t kWriting = EPOLLOUT | EPOLLRDHUP;

uint32_t eventsOf(Phase phase) {
    return phase == Phase::Reading ? kReading : phase == Phase::Serving ? kServing : kWriting;
}

// Gives a connection a deadline (call with the server's mutex held); the
// serving thread, which enforces deadlines, is told when another thread
// set it.
void setDeadline(Server& s, Connection& c, int milliseconds = kIoTimeoutMs) {
    c.deadline = after(milliseconds);
    s.timed.insert(c.fd);
    if (std::this_thread::get_id() != s.servingThread) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = write(s.wakeFd, &one, sizeof one);
    }
}

void clearDeadline(Server& s, Connection& c) {
    c.deadline = Clock::time_point::max();
    s.timed.erase(c.fd);
}

// Writes a reply on a connection (call with c.mutex held); what the socket
// does not take now waits for room (the connection's phase is Writing).
void answer(Connection& c, std::vector<char> bytes) {
    if (c.closed)
        return;
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(c.fd, bytes.data() + sent, bytes.size() - sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    if (sent == bytes.size()) {
        c.phase = Phase::Reading;
        watch(c.watcher, c.fd, kReading);
        return;
    }
    c.out.assign(bytes.begin() + static_cast<ptrdiff_t>(sent), bytes.end());
    c.phase = Phase::Writing;
    watch(c.watcher, c.fd, kWriting);
}

void reply(Connection& c, const WireReply& r, const std::wstring* cls = nullptr,
           const std::wstring* title = nullptr) {
    std::lock_guard lock(c.mutex);
    answer(c, encodeReply(r, cls, title));
}

WireReply failure(DWORD error) {
    WireReply r;
    r.error = error;
    return r;
}

// The answer to a send, written by the thread that ran it (or that found
// it could not run); the send leaves its process's share of the waiting
// room either way.
void answerSend(const std::shared_ptr<Connection>& c, LRESULT result, bool failed) {
    --c->load->sends;
    WireReply r;
    r.ok = failed ? 0 : 1;
    r.result = result;
    r.error = failed ? ERROR_INVALID_WINDOW_HANDLE : 0;
    bool stalled;
    {
        std::lock_guard lock(c->mutex);
        if (c->closed)
            return; // the sender gave up
        answer(*c, encodeReply(r));
        stalled = c->phase == Phase::Writing;
    }
    if (stalled) {
        Server& s = server();
        std::lock_guard lock(s.mutex);
        if (s.connections.count(c->fd) && s.connections[c->fd] == c)
            setDeadline(s, *c);
    }
}

// Call with the server's mutex held. (By value: `c` may be the map's own.)
void closeConnection(Server& s, std::shared_ptr<Connection> c) {
    {
        std::lock_guard lock(c->mutex);
        c->closed = true;
        epoll_ctl(c->watcher, EPOLL_CTL_DEL, c->fd, nullptr);
        close(c->fd);
    }
    s.connections.erase(c->fd);
    s.timed.erase(c->fd);
    --c->load->connections;
    // A process's record stays while it has sends waiting, so that it finds
    // them counted when it connects again.
    std::erase_if(s.peers, [](const auto& peer) {
        return peer.second->connections <= 0 && peer.second->sends.load() <= 0;
    });
}

// The epoll set of the connections a thread serves itself, made on first
// use; -1 once the thread has ended.
int ownSet(ThreadQueue& q) {
    std::lock_guard lock(q.mutex);
    if (q.linkEpoll < 0 && q.alive) {
        if (q.wakeFd < 0)
            q.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (q.wakeFd >= 0)
            q.linkEpoll = epoll_create1(EPOLL_CLOEXEC);
        notifyQueue(q); // a thread waiting already watches the set from now on
    }
    return q.linkEpoll;
}

// Moves a connection to the epoll set `set`, served by thread `owner` (0:
// the serving thread). Call with the server's mutex held.
void moveWatch(Connection& c, int set, DWORD owner) {
    std::lock_guard lock(c.mutex);
    if (c.closed)
        return;
    epoll_event ev{};
    ev.events = eventsOf(c.phase);
    ev.data.fd = c.fd;
    if (epoll_ctl(set, EPOLL_CTL_ADD, c.fd, &ev) != 0)
        return;
    epoll_ctl(c.watcher, EPOLL_CTL_DEL, c.fd, nullptr);
    c.watcher = set;
    c.owner = owner;
}

// After a send to a window of thread `q`, the connection it came on is
// watched by that thread's own waits: its sender most likely goes on with
// the same window, and the next request then reaches that thread without
// a hand-over from the serving thread. (Senders keep a connection per
// thread of the windows they talk to.) A hung thread takes none. Call with
// the server's mutex held.
void adopt(Server& s, const std::shared_ptr<Connection>& c, const std::shared_ptr<ThreadQueue>& q) {
    if (c->owner || isHung(*q))
        return;
    int set = ownSet(*q);
    if (set < 0)
        return;
    moveWatch(*c, set, q->tid);
    s.anyOwned = true;
}

// The connections of threads that stopped looking at their queue go back
// to the serving thread, so that what needs no window procedure (lookups,
// sends with SMTO_ABORTIFHUNG) is still answered at once. False when no
// thread serves a connection any longer. Call with the server's mutex held.
bool reclaimFromHungThreads(Server& s) {
    bool anyOwned = false;
    for (auto& [fd, c] : s.connections) {
        if (!c->owner)
            continue;
        auto q = findQueue(c->owner);
        if (q && !isHung(*q)) {
            anyOwned = true;
            continue;
        }
        moveWatch(*c, s.epollFd, 0);
        anyOwned = anyOwned || c->owner;
    }
    return anyOwned;
}

// Serves a whole request; false when the connection is to end. Call with
// the server's mutex held.
bool serve(const std::shared_ptr<Connection>& c) {
    const WireRequest& req = c->req;
    HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(req.hwnd));
    auto w = findWindow(hwnd);
    switch (static_cast<WireOp>(req.op)) {
    case WireOp::Post: {
        // Not answered: the sender has gone on.
        MSG m{hwnd, req.message, req.wParam, static_cast<LPARAM>(req.lParam), tickCount(), {0, 0}};
        DWORD error;
        if (w)
            postToQueue(w->queue, m, &error);
        return true;
    }
    case WireOp::Describe: {
        WindowInfo info;
        if (!describeLocal(hwnd, &info)) {
            reply(*c, failure(ERROR_INVALID_WINDOW_HANDLE));
            return true;
        }
        WireReply r;
        r.ok = 1;
        r.pid = info.pid;
        r.tid = info.tid;
        r.kind = static_cast<uint32_t>(info.kind);
        r.state = info.state;
        reply(*c, r, &info.className, &info.title);
        return true;
    }
    case WireOp::State: {
        WireReply r;
        DWORD error = 0;
        r.result = applyStateOp(hwnd, static_cast<StateOp>(req.arg), req.arg2, &error);
        r.ok = error == 0;
        r.error = error;
        reply(*c, r);
        return true;
    }
    case WireOp::Send:
        break;
    default:
        return false; // refused by decodeRequest
    }
    if (!w) {
        reply(*c, failure(ERROR_INVALID_WINDOW_HANDLE));
        return true;
    }
    if ((req.flags & SMTO_ABORTIFHUNG) && isHung(*w->queue)) {
        reply(*c, failure(ERROR_TIMEOUT));
        return true;
    }
    if (++c->load->sends > kMaxSendsPerPeer) {
        --c->load->sends;
        reply(*c, failure(ERROR_NOT_ENOUGH_QUOTA));
        return true;
    }
    // The message keeps the data it carries until the procedure has run,
    // whoever still waits for it.
    auto sm = std::make_shared<SentMessage>();
    sm->hwnd = hwnd;
    sm->message = req.message;
    sm->wParam = static_cast<WPARAM>(req.wParam);
    sm->lParam = static_cast<LPARAM>(req.lParam);
    sm->senderPid = static_cast<DWORD>(c->peer);
    if (req.message == WM_COPYDATA) {
        sm->data = std::move(c->payload);
        sm->copyData = COPYDATASTRUCT{static_cast<ULONG_PTR>(req.dwData), req.cbData,
                                      req.cbData ? sm->data.data() : nullptr};
        sm->lParam = reinterpret_cast<LPARAM>(&sm->copyData);
    }
    sm->answer = [c](LRESULT result, bool failed) { answerSend(c, result, failed); };
    {
        std::lock_guard lock(c->mutex);
        c->phase = Phase::Serving;
        watch(c->watcher, c->fd, kServing);
    }
    DWORD error = 0;
    if (!queueSent(w->queue, sm, &error)) {
        --c->load->sends;
        reply(*c, failure(error));
        return true;
    }
    adopt(server(), c, w->queue);
    return true;
}

// Reads what has come on a connection and serves the requests that are
// whole; false when the connection is to end. Call with the server's mutex
// held.
bool readRequests(Server& s, const std::shared_ptr<Connection>& c) {
    for (int served = 0; served < kRequestsPerTurn; ++served) {
        for (;;) {
            char* into;
            size_t wanted;
            if (!c->haveHeader) {
                into = c->header + c->have;
                wanted = sizeof c->header - c->have;
            } else {
                // The buffer grows with what arrives, never ahead of it.
                size_t room = std::min<size_t>(c->req.cbData, std::max<size_t>(c->have * 2, 65536));
                if (c->payload.size() < room)
                    c->payload.resize(room);
                into = c->payload.data() + c->have;
                wanted = c->payload.size() - c->have;
            }
            if (wanted == 0)
                break;
            ssize_t n = recv(c->fd, into, wanted, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN) {
                if (c->deadline == Clock::time_point::max() && (c->have || c->haveHeader))
                    setDeadline(s, *c);
                return true; // more to come
            }
            if (n <= 0)
                return false;
            c->have += static_cast<size_t>(n);
            if (!c->haveHeader && c->have == sizeof c->header) {
                if (!decodeRequest(c->header, sizeof c->header, &c->req))
                    return false;
                c->haveHeader = true;
                c->have = 0;
                c->payload.clear();
            }
        }
        c->haveHeader = false;
        c->have = 0;
        clearDeadline(s, *c);
        if (!serve(c))
            return false;
        std::lock_guard lock(c->mutex);
        if (c->phase == Phase::Writing)
            setDeadline(s, *c);
        if (c->phase != Phase::Reading)
            return true; // the next request waits for this one's answer
        if (c->owner && std::this_thread::get_id() == s.servingThread)
            return true; // a window thread reads it from now on
    }
    return true;
}

// Writes what is left of a reply; false when the connection is to end.
bool writeRest(Server& s, Connection& c) {
    std::lock_guard lock(c.mutex);
    if (c.phase != Phase::Writing)
        return true;
    std::vector<char> rest = std::move(c.out);
    c.out.clear();
    answer(c, std::move(rest));
    if (c.phase == Phase::Reading)
        clearDeadline(s, c);
    return true;
}

// What came on a connection; call with the server's mutex held.
void serviceEvent(Server& s, std::shared_ptr<Connection> c, uint32_t ev) {
    Phase phase;
    {
        std::lock_guard lock(c->mutex);
        phase = c->phase;
    }
    bool keep;
    try {
        if (phase == Phase::Reading)
            keep = (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ? readRequests(s, c) : true;
        else if (phase == Phase::Writing)
            keep = !(ev & (EPOLLHUP | EPOLLERR)) && writeRest(s, *c);
        else
            keep = !(ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)); // the sender gave up
    } catch (const std::exception&) {
        keep = false; // out of memory for this one: it ends unanswered
    }
    if (!keep)
        closeConnection(s, c);
}

// Refuses a connection with an answer (which always fits in the empty buffer
// of a new connection), so that the sender learns why.
void refuse(int fd, DWORD error) {
    auto out = encodeReply(failure(error));
    [[maybe_unused]] auto n = send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
}

void acceptConnections(Server& s) {
    for (;;) {
        int fd = accept4(s.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // Out of descriptors or memory: the connection stays in the
                // backlog, and listening again at once would only spin.
                s.pausedUntil = after(kAcceptBackoffMs);
                watch(s.epollFd, s.listenFd, 0);
            }
            return;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
            close(fd);
            continue;
        }
        auto& load = s.peers[cred.pid];
        if (!load)
            load = std::make_shared<PeerLoad>();
        if (load->connections >= kMaxConnectionsPerPeer ||
            s.connections.size() >= static_cast<size_t>(kMaxConnections)) {
            if (load->connections == 0 && load->sends.load() == 0)
                s.peers.erase(cred.pid);
            refuse(fd, ERROR_NOT_ENOUGH_QUOTA);
            continue;
        }
        ++load->connections;
        auto c = std::make_shared<Connection>(fd, cred.pid, load, s.epollFd);
        s.connections.emplace(fd, c);
        watch(s.epollFd, fd, kReading, EPOLL_CTL_ADD);
        // Its first request (whole) is due soon; afterwards it may idle.
        setDeadline(s, *c, kFirstRequestMs);
    }
}

void serverLoop() {
    Server& s = server();
    std::vector<epoll_event> events(64);
    for (;;) {
        Clock::time_point wakeAt;
        {
            std::lock_guard lock(s.mutex);
            wakeAt = s.pausedUntil;
            for (int fd : s.timed)
                wakeAt = std::min(wakeAt, s.connections[fd]->deadline);
            if (s.anyOwned)
                wakeAt = std::min(wakeAt, s.nextHungCheck);
        }
        int n = epoll_wait(s.epollFd, events.data(), static_cast<int>(events.size()),
                           remainingMs(wakeAt));
        if (n < 0 && errno != EINTR)
            std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptBackoffMs));
        std::lock_guard lock(s.mutex);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == s.wakeFd) {
                uint64_t count;
                [[maybe_unused]] auto r = read(s.wakeFd, &count, sizeof count);
            } else if (fd == s.listenFd) {
                acceptConnections(s);
            } else if (auto found = s.connections.find(fd); found != s.connections.end()) {
                serviceEvent(s, found->second, events[i].events);
            }
        }
        // Peers that stalled, and accepting after a pause.
        auto now = Clock::now();
        std::vector<std::shared_ptr<Connection>> late;
        for (int fd : s.timed)
            if (s.connections[fd]->deadline <= now)
                late.push_back(s.connections[fd]);
        for (auto& c : late)
            closeConnection(s, c);
        if (s.pausedUntil <= now) {
            s.pausedUntil = Clock::time_point::max();
            watch(s.epollFd, s.listenFd, EPOLLIN);
        }
        if (s.anyOwned && s.nextHungCheck <= now) {
            s.anyOwned = reclaimFromHungThreads(s);
            s.nextHungCheck = now + kHungCheck;
        }
    }
}

// --- Sending side ---------------------------------------------------------------

// Opens a connection to the windows of process `pid`, waiting no longer than
// the deadline (and kConnectTimeoutMs) for room in its backlog.
int connectTo(DWORD pid, Clock::time_point deadline, DWORD* error) {
    *error = ERROR_INVALID_WINDOW_HANDLE;
    sockaddr_un addr;
    socklen_t len;
    std::string name = std::to_string(pid);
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
        // A socket left by a process that has ended: its windows are gone.
        if (errno == ECONNREFUSED)
            unlinkat(windowsDirFd(), name.c_str(), 0);
        else if (errno == EAGAIN || errno == EINPROGRESS)
            *error = ERROR_TIMEOUT;
        close(fd);
        return -1;
    }
    ucred cred{};
    socklen_t credLen = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0 || cred.uid != geteuid() ||
        static_cast<DWORD>(cred.pid) != pid) {
        *error = cred.uid != geteuid() ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE;
        close(fd);
        return -1;
    }
    return fd;
}

// The calling thread's connections, kept between calls. One in use (by a
// call that waits, perhaps with a nested call on the same thread) is busy.
// A connection goes to the windows of one thread of the other process (tid
// 0: the process's state and texts), so that once that thread serves it
// itself (adopt()) it carries nothing for other threads.
struct Link {
    int fd;
    DWORD pid;
    DWORD tid;
    bool busy;
    Clock::time_point used;
};

struct Links {
    std::vector<Link> open;
    ~Links() {
        for (const Link& l : open)
            close(l.fd);
    }
    // An idle connection to `pid` for `tid`, marked busy; -1 when there is
    // none. Those left unused for long are closed first: the other process's
    // room for this one's connections is not held for nothing.
    int take(DWORD pid, DWORD tid) {
        auto now = Clock::now();
        std::erase_if(open, [&](const Link& l) {
            bool stale = !l.busy && now - l.used > kLinkIdle;
            if (stale)
                close(l.fd);
            return stale;
        });
        for (Link& l : open) {
            if (l.pid == pid && l.tid == tid && !l.busy) {
                l.busy = true;
                return l.fd;
            }
        }
        return -1;
    }
    void add(int fd, DWORD pid, DWORD tid) {
        if (open.size() >= kLinksPerThread) {
            auto idle = std::find_if(open.begin(), open.end(), [](const Link& l) { return !l.busy; });
            if (idle != open.end()) {
                close(idle->fd);
                open.erase(idle);
            }
        }
        open.push_back(Link{fd, pid, tid, true, Clock::now()});
    }
    void release(int fd) {
        for (Link& l : open) {
            if (l.fd == fd) {
                l.busy = false;
                l.used = Clock::now();
            }
        }
    }
    void drop(int fd) {
        std::erase_if(open, [fd](const Link& l) { return l.fd == fd; });
        close(fd);
    }
};

thread_local Links t_links;

// Waits for the reply; a thread with a message queue serves the messages
// sent to it meanwhile, as it would while waiting for a thread of its own.
bool awaitReply(int fd, Clock::time_point deadline, bool serveQueue) {
    return serveQueue ? awaitReadable(fd, deadline) : waitFor(fd, POLLIN, deadline);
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

// Sends a request (and its data) to the process of its window and, unless it
// is a post, waits for the reply until the deadline.
bool exchange(const WireRequest& req, const void* payload, WireReply* r, Clock::time_point deadline,
              bool serveQueue, DWORD* error, std::wstring* cls = nullptr,
              std::wstring* title = nullptr) {
    HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(req.hwnd));
    DWORD tid = 0;
    DWORD pid = tableRouteOf(hwnd, &tid);
    if (!pid) {
        *error = ERROR_INVALID_WINDOW_HANDLE;
        return false;
    }
    const bool post = req.op == static_cast<uint32_t>(WireOp::Post);
    const bool message = post || req.op == static_cast<uint32_t>(WireOp::Send);
    if (!message)
        tid = 0; // state and texts: the process answers them, whatever its threads do
    for (int attempt = 0;; ++attempt) {
        int fd = t_links.take(pid, tid);
        const bool fresh = fd < 0;
        if (fresh) {
            fd = connectTo(pid, deadline, error);
            if (fd < 0)
                return false;
            t_links.add(fd, pid, tid);
        }
        auto writeDeadline = std::min(deadline, after(kIoTimeoutMs));
        bool sent = writeFull(fd, &req, sizeof req, writeDeadline) &&
                    (!req.cbData || writeFull(fd, payload, req.cbData, writeDeadline));
        if (!sent) {
            bool timedOut = errno == ETIMEDOUT;
            // A refusal is answered at once, maybe before the request was all
            // written.
            bool refused = fresh && !timedOut && waitFor(fd, POLLIN, Clock::now()) &&
                           readReply(fd, after(kIoTimeoutMs), r, nullptr, nullptr);
            t_links.drop(fd);
            if (refused) {
                *error = r->error ? r->error : ERROR_INVALID_WINDOW_HANDLE;
                return false;
            }
            if (!fresh && !timedOut && attempt == 0)
                continue; // a kept connection the process has closed: a new one
            *error = timedOut ? ERROR_TIMEOUT : ERROR_INVALID_WINDOW_HANDLE;
            return false;
        }
        if (post) {
            t_links.release(fd);
            return true;
        }
        if (!awaitReply(fd, deadline, serveQueue)) {
            t_links.drop(fd); // the answer may still come: not on a connection used again
            *error = ERROR_TIMEOUT;
            return false;
        }
        if (!readReply(fd, after(kIoTimeoutMs), r, cls, title)) {
            // The process ended meanwhile, or stopped taking requests.
            t_links.drop(fd);
            *error = ERROR_INVALID_WINDOW_HANDLE;
            return false;
        }
        t_links.release(fd);
        if (!r->ok) {
            *error = r->error ? r->error : ERROR_INVALID_WINDOW_HANDLE;
            return false;
        }
        return true;
    }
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

// Listens on the process's socket and starts the serving thread; false when
// either cannot be had.
bool openServer(Server& s) {
    int dirFd = windowsDirFd();
    if (dirFd < 0)
        return false;
    std::string name = std::to_string(getpid());
    std::string temp = "." + name + ".new";
    sockaddr_un addr;
    socklen_t len;
    if (!socketAddress(temp, &addr, &len))
        return false;
    s.listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    s.epollFd = epoll_create1(EPOLL_CLOEXEC);
    s.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    unlinkat(dirFd, temp.c_str(), 0);
    // Bound and listening before it gets its name (replacing one left by an
    // ended process with the same id), so that a name that refuses
    // connections always means a process that is gone.
    bool ok = s.listenFd >= 0 && s.epollFd >= 0 && s.wakeFd >= 0 &&
              bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
              listen(s.listenFd, 128) == 0 &&
              renameat(dirFd, temp.c_str(), dirFd, name.c_str()) == 0;
    if (ok) {
        watch(s.epollFd, s.listenFd, EPOLLIN, EPOLL_CTL_ADD);
        watch(s.epollFd, s.wakeFd, EPOLLIN, EPOLL_CTL_ADD);
        try {
            std::thread serving(serverLoop);
            s.servingThread = serving.get_id();
            serving.detach();
        } catch (const std::system_error&) {
            unlinkat(dirFd, name.c_str(), 0);
            ok = false;
        }
    }
    if (!ok) {
        unlinkat(dirFd, temp.c_str(), 0);
        for (int* fd : {&s.listenFd, &s.epollFd, &s.wakeFd}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
        OutputDebugStringA("compat_win32: this process's windows cannot be reached by other "
                           "processes (no socket or thread for them)\n");
    }
    return ok;
}

} // namespace

bool startServing() {
    Server& s = server();
    std::lock_guard lock(s.mutex);
    if (!s.tried) {
        s.tried = true;
        s.running = openServer(s);
    }
    return s.running;
}

bool serveOwnConnections(const std::shared_ptr<ThreadQueue>& me) {
    int set;
    {
        std::lock_guard lock(me->mutex);
        set = me->linkEpoll;
    }
    if (set < 0)
        return false;
    epoll_event events[16];
    int n = epoll_wait(set, events, 16, 0);
    if (n <= 0)
        return false;
    Server& s = server();
    std::lock_guard lock(s.mutex);
    for (int i = 0; i < n; ++i) {
        auto found = s.connections.find(events[i].data.fd);
        if (found != s.connections.end() && found->second->owner == me->tid)
            serviceEvent(s, found->second, events[i].events);
    }
    return true;
}

void dropOwnConnections(ThreadQueue& q) {
    Server& s = server();
    {
        std::lock_guard lock(s.mutex);
        std::vector<std::shared_ptr<Connection>> mine;
        for (auto& [fd, c] : s.connections)
            if (c->owner == q.tid)
                mine.push_back(c);
        // Their senders find them closed and connect anew.
        for (auto& c : mine)
            closeConnection(s, c);
    }
    std::lock_guard lock(q.mutex);
    if (q.linkEpoll >= 0)
        close(q.linkEpoll);
    q.linkEpoll = -1;
}

std::string processSocketPath(DWORD pid) {
    std::string dir = windowsDirectory();
    if (!pid || dir.empty())
        return {};
    return dir + "/" + std::to_string(pid);
}

bool describeRemote(HWND hwnd, WindowInfo* info) {
    DWORD error;
    return guarded(&error, [&] {
        WireReply r;
        std::wstring cls, title;
        if (!hwnd || !exchange(request(hwnd, WireOp::Describe), nullptr, &r,
                               after(kLookupTimeoutMs), false, &error, &cls, &title))
            return false;
        info->hwnd = hwnd;
        info->pid = r.pid;
        info->tid = r.tid;
        info->kind = static_cast<WindowKind>(r.kind);
        info->className = std::move(cls);
        info->title = std::move(title);
        info->classCut = info->titleCut = false;
        info->state = r.state;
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
        if (!exchange(req, payload, &r, deadline, !(flags & SMTO_BLOCK), error))
            return false;
        *result = static_cast<LRESULT>(r.result);
        return true;
    });
}

bool remotePost(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, DWORD* error) {
    // Fire and forget: the request is handed to the process's socket and the
    // call returns; nothing waits for the other process.
    WireRequest req = request(hwnd, WireOp::Post);
    req.message = message;
    req.wParam = wParam;
    req.lParam = lParam;
    return guarded(error, [&] {
        WireReply unused;
        return exchange(req, nullptr, &unused, after(kConnectTimeoutMs), false, error);
    });
}

bool remoteStateOp(HWND hwnd, StateOp op, int arg, LRESULT* result, DWORD* error) {
    WireRequest req = request(hwnd, WireOp::State);
    req.arg = static_cast<int32_t>(op);
    req.arg2 = arg;
    return guarded(error, [&] {
        WireReply r;
        if (!exchange(req, nullptr, &r, after(kIoTimeoutMs), false, error))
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
        std::fprintf(f, "%016llx\n", static_cast<unsigned long long>(wireHandle(hwnd)));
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
