// Windows of other processes: WM_COPYDATA, posted messages, lookups and
// state changes carried over one AF_UNIX socket per published window, for
// peers of the same user only.
#include "messaging_internal.h"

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
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

namespace win32msg {
namespace {

using Clock = std::chrono::steady_clock;

// A peer that stops mid-request is dropped after this long.
constexpr int kIoTimeoutMs = 5000;

std::string hwndName(HWND hwnd) {
    char name[32];
    std::snprintf(name, sizeof name, "%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(hwnd)));
    return name;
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

bool socketAddress(const std::string& name, sockaddr_un* addr, socklen_t* len) {
    int dirFd = windowsDirFd();
    if (dirFd < 0)
        return false;
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    int n = std::snprintf(addr->sun_path, sizeof addr->sun_path, "/proc/self/fd/%d/%s", dirFd,
                          name.c_str());
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
    return true;
}

bool peerIsSameUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

int remainingMs(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

bool waitReadable(int fd, Clock::time_point deadline) {
    pollfd p{fd, POLLIN, 0};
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
        if (!waitReadable(fd, deadline))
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

bool writeFull(int fd, const void* buffer, size_t size) {
    auto* p = static_cast<const char*>(buffer);
    while (size > 0) {
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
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

void reply(int fd, WireReply& r, const std::wstring* cls = nullptr,
           const std::wstring* title = nullptr) {
    std::vector<char> out(sizeof r);
    if (cls && title) {
        r.classLen = static_cast<uint32_t>(cls->size());
        r.titleLen = static_cast<uint32_t>(title->size());
        auto append = [&](const std::wstring& s) {
            auto* b = reinterpret_cast<const char*>(s.data());
            out.insert(out.end(), b, b + s.size() * sizeof(wchar_t));
        };
        append(*cls);
        append(*title);
    }
    std::memcpy(out.data(), &r, sizeof r);
    writeFull(fd, out.data(), out.size());
}

void serveRequest(int fd, HWND hwnd, const WireRequest& req, std::vector<char>& payload) {
    WireReply r;
    auto w = findWindow(hwnd);
    if (!w) {
        r.error = ERROR_INVALID_WINDOW_HANDLE;
        reply(fd, r);
        return;
    }
    switch (static_cast<WireOp>(req.op)) {
    case WireOp::Describe: {
        WindowInfo info;
        if (!describeLocal(hwnd, &info)) {
            r.error = ERROR_INVALID_WINDOW_HANDLE;
            reply(fd, r);
            return;
        }
        r.ok = 1;
        r.pid = info.pid;
        r.tid = info.tid;
        r.kind = static_cast<uint32_t>(info.kind);
        r.state = info.state;
        reply(fd, r, &info.className, &info.title);
        return;
    }
    case WireOp::Send: {
        // The request becomes a message sent to the window's thread, so it runs
        // inside that thread's message loop while this connection waits.
        COPYDATASTRUCT cds{static_cast<ULONG_PTR>(req.dwData), req.cbData,
                           req.cbData ? payload.data() : nullptr};
        LPARAM lParam = req.message == WM_COPYDATA ? reinterpret_cast<LPARAM>(&cds) : req.lParam;
        LRESULT result = 0;
        DWORD error = 0;
        r.ok = sendToThread(w->queue, hwnd, req.message, req.wParam, lParam, req.timeoutMs, true,
                            req.flags & SMTO_ABORTIFHUNG, &result, &error);
        r.result = result;
        r.error = error;
        break;
    }
    case WireOp::Post: {
        MSG m{hwnd, req.message, req.wParam, static_cast<LPARAM>(req.lParam), tickCount(), {0, 0}};
        r.ok = postToQueue(w->queue, m);
        r.error = r.ok ? 0 : ERROR_INVALID_WINDOW_HANDLE;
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
        return; // unknown request: no answer
    }
    reply(fd, r);
}

void handleConnection(int fd, HWND hwnd) {
    auto deadline = Clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
    WireRequest req;
    std::vector<char> payload;
    bool valid = peerIsSameUser(fd) && readFull(fd, &req, sizeof req, deadline) &&
                 req.magic == kWireMagic && req.hwnd == reinterpret_cast<uintptr_t>(hwnd) &&
                 req.cbData <= COMPAT_MAX_COPYDATA_BYTES &&
                 (req.cbData == 0 || req.message == WM_COPYDATA);
    if (valid && req.cbData) {
        payload.resize(req.cbData);
        valid = readFull(fd, payload.data(), payload.size(), deadline);
    }
    if (valid)
        serveRequest(fd, hwnd, req, payload);
    close(fd);
}

// Connections are served on a pool of threads that grows while every thread
// waits for a window thread's answer; idle threads wait for the next one.
struct Handlers {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<int, HWND>> connections;
    size_t idle = 0;
};

Handlers& handlers() {
    static Handlers* h = new Handlers;
    return *h;
}

void handlerLoop() {
    Handlers& h = handlers();
    std::unique_lock lock(h.mutex);
    for (;;) {
        ++h.idle;
        h.ready.wait(lock, [&] { return !h.connections.empty(); });
        --h.idle;
        auto [fd, hwnd] = h.connections.front();
        h.connections.pop_front();
        lock.unlock();
        handleConnection(fd, hwnd);
        lock.lock();
    }
}

void serveConnection(int fd, HWND hwnd) {
    Handlers& h = handlers();
    std::lock_guard lock(h.mutex);
    h.connections.emplace_back(fd, hwnd);
    if (h.idle < h.connections.size())
        std::thread(handlerLoop).detach();
    h.ready.notify_one();
}

void serverLoop() {
    Server& s = server();
    std::vector<pollfd> fds;
    std::vector<HWND> owners;
    for (;;) {
        fds.assign(1, pollfd{s.wakePipe[0], POLLIN, 0});
        owners.assign(1, nullptr);
        {
            std::lock_guard lock(s.mutex);
            for (int fd : s.retired)
                close(fd);
            s.retired.clear();
            for (auto& [h, fd] : s.listeners) {
                fds.push_back(pollfd{fd, POLLIN, 0});
                owners.push_back(h);
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[0].revents) {
            char buffer[64];
            while (read(s.wakePipe[0], buffer, sizeof buffer) > 0) {
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            for (;;) {
                int c = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    break;
                serveConnection(c, owners[i]);
            }
        }
    }
}

// --- Sending side ---------------------------------------------------------------

int connectTo(HWND hwnd, DWORD* error) {
    *error = ERROR_INVALID_WINDOW_HANDLE;
    sockaddr_un addr;
    socklen_t len;
    std::string name = hwndName(hwnd);
    if (!socketAddress(name, &addr, &len))
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        // A socket left by a process that has ended: no such window. Handles
        // are not reused, so the name can go.
        if (errno == ECONNREFUSED)
            unlinkat(windowsDirFd(), name.c_str(), 0);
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
        return waitReadable(fd, deadline);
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
        int r = poll(p, 2, deadline == Clock::time_point::max() ? -1 : remainingMs(deadline));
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

bool exchange(HWND hwnd, const WireRequest& req, const void* payload, WireReply* r,
              std::wstring* cls, std::wstring* title, Clock::time_point deadline, bool serveQueue,
              DWORD* error) {
    int fd = connectTo(hwnd, error);
    if (fd < 0)
        return false;
    bool ok =
        writeFull(fd, &req, sizeof req) && (!req.cbData || writeFull(fd, payload, req.cbData));
    if (ok && !awaitReply(fd, deadline, serveQueue)) {
        close(fd);
        *error = ERROR_TIMEOUT;
        return false;
    }
    deadline = Clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
    ok = ok && readFull(fd, r, sizeof *r, deadline) && r->magic == kWireMagic;
    if (ok && (r->classLen || r->titleLen)) {
        ok = r->classLen <= 4096 && r->titleLen <= 65536;
        std::wstring text(r->classLen + r->titleLen, L'\0');
        ok = ok && readFull(fd, text.data(), text.size() * sizeof(wchar_t), deadline);
        if (ok && cls)
            *cls = text.substr(0, r->classLen);
        if (ok && title)
            *title = text.substr(r->classLen);
    }
    close(fd);
    if (!ok) {
        *error = ERROR_INVALID_WINDOW_HANDLE; // the window went away meanwhile
        return false;
    }
    if (!r->ok) {
        *error = r->error ? r->error : ERROR_INVALID_WINDOW_HANDLE;
        return false;
    }
    return true;
}

Clock::time_point ioDeadline() {
    return Clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
}

WireRequest request(HWND hwnd, WireOp op) {
    WireRequest req;
    req.op = static_cast<uint32_t>(op);
    req.hwnd = reinterpret_cast<uintptr_t>(hwnd);
    return req;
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
        if (pipe2(s.wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            unlinkat(dirFd, name.c_str(), 0);
            close(fd);
            return;
        }
        s.started = true;
        std::thread(serverLoop).detach();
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
    std::vector<WindowInfo> out;
    for (HWND h : handles) {
        WindowInfo info;
        if (describeRemote(h, &info) && info.kind == kind)
            out.push_back(std::move(info));
    }
    return out;
}

bool describeRemote(HWND hwnd, WindowInfo* info) {
    WireReply r;
    DWORD error;
    if (!exchange(hwnd, request(hwnd, WireOp::Describe), nullptr, &r, &info->className,
                  &info->title, ioDeadline(), false, &error))
        return false;
    info->hwnd = hwnd;
    info->pid = r.pid;
    info->tid = r.tid;
    info->kind = static_cast<WindowKind>(r.kind);
    info->state = r.state;
    return true;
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
    WireReply r;
    auto deadline =
        timeoutMs == INFINITE ? Clock::time_point::max() : Clock::now() + realSpan(timeoutMs);
    if (!exchange(hwnd, req, payload, &r, nullptr, nullptr, deadline, !(flags & SMTO_BLOCK), error))
        return false;
    *result = static_cast<LRESULT>(r.result);
    return true;
}

bool remotePost(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, DWORD* error) {
    WireRequest req = request(hwnd, WireOp::Post);
    req.message = message;
    req.wParam = wParam;
    req.lParam = lParam;
    WireReply r;
    return exchange(hwnd, req, nullptr, &r, nullptr, nullptr, ioDeadline(), false, error);
}

bool remoteStateOp(HWND hwnd, StateOp op, int arg, LRESULT* result, DWORD* error) {
    WireRequest req = request(hwnd, WireOp::State);
    req.arg = static_cast<int32_t>(op);
    req.arg2 = arg;
    WireReply r;
    if (!exchange(hwnd, req, nullptr, &r, nullptr, nullptr, ioDeadline(), false, error))
        return false;
    *result = static_cast<LRESULT>(r.result);
    return true;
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
