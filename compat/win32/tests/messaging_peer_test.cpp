// Windows of other processes facing peers that misbehave: requests and
// replies made by hand on the window sockets, peers that stop answering or
// never accept, floods of connections, and window processes short of
// threads or descriptors.
#include "../src/messaging_internal.h"
#include "messaging_support.h"

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace messaging_test;
using namespace std::chrono_literals;
using win32msg::WireOp;
using win32msg::WireReply;
using win32msg::WireRequest;

namespace {

constexpr UINT kBlock = WM_USER + 1;
constexpr UINT kPing = WM_USER + 2;
constexpr UINT kMarker = WM_USER + 3;

// A one-way signal between threads. Waits are bounded so that a fault fails
// the test instead of hanging it.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return open_; });
    }
    bool isOpen() {
        std::lock_guard lock(mutex_);
        return open_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// A message-only window on a thread of its own, which hold() keeps busy
// until release(); its other messages go to `handler`.
class BusyWindow {
public:
    BusyWindow(const wchar_t* title, Handler handler)
        : owner_(
              [this, handler](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
                  if (m != kBlock)
                      return handler(h, m, w, l);
                  blocked_.open();
                  release_.wait();
                  return 0;
              },
              title, HWND_MESSAGE) {}
    ~BusyWindow() { release(); }
    // Returns once the window's thread is busy.
    bool hold() { return PostMessageW(hwnd(), kBlock, 0, 0) && blocked_.wait(); }
    void release() { release_.open(); }
    HWND hwnd() const { return owner_.hwnd(); }

private:
    Gate blocked_, release_;
    LoopThread owner_;
};

std::string socketPath(HWND hwnd) {
    char path[256];
    int n = CompatWin32_WindowSocketPath(hwnd, path, sizeof path);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::string windowsFolder() {
    HWND probe = createWindow(nullptr, L"", HWND_MESSAGE);
    std::string path = socketPath(probe);
    DestroyWindow(probe);
    return path.substr(0, path.rfind('/'));
}

// Odd values: never a handle this machine gives out.
HWND fakeHandle(int i) {
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7FFF0001 + 2 * i));
}

WireRequest makeRequest(HWND hwnd, WireOp op, UINT message = 0, WPARAM wParam = 0,
                        LPARAM lParam = 0) {
    WireRequest req;
    req.op = static_cast<uint32_t>(op);
    req.hwnd = reinterpret_cast<uintptr_t>(hwnd);
    req.message = message;
    req.wParam = wParam;
    req.lParam = lParam;
    return req;
}

bool rawSend(int fd, const WireRequest& req, const std::vector<char>& data = {}) {
    std::vector<char> bytes(sizeof req);
    std::memcpy(bytes.data(), &req, sizeof req);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The reply to a request sent by hand, or nothing when the window's process
// closed the connection without one.
std::optional<WireReply> rawReply(int fd) {
    WireReply r;
    if (recv(fd, &r, sizeof r, MSG_WAITALL) != static_cast<ssize_t>(sizeof r))
        return std::nullopt;
    return r;
}

std::optional<WireReply> rawExchange(const std::string& path, const WireRequest& req,
                                     const std::vector<char>& data = {}) {
    int fd = rawConnect(path);
    if (fd < 0)
        return std::nullopt;
    auto r = rawSend(fd, req, data) ? rawReply(fd) : std::nullopt;
    close(fd);
    return r;
}

// Makes a lookup of `hwnd` and waits until the window's process has dealt
// with it: answered it, or refused it (perhaps before the request was
// written). False when no connection could be made or nothing came.
bool lookupSettled(const std::string& path, HWND hwnd) {
    int fd = rawConnect(path);
    if (fd < 0)
        return false;
    rawSend(fd, makeRequest(hwnd, WireOp::Describe));
    char c;
    ssize_t n = recv(fd, &c, 1, 0);
    bool settled = n >= 0 || errno == ECONNRESET;
    close(fd);
    return settled;
}

// A connection that does not wait for room in the backlog: -1 with errno
// EAGAIN when there is none.
int connectWithoutWaiting(const std::string& path) {
    std::string dir = path.substr(0, path.rfind('/'));
    int dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", dirFd,
                  path.substr(path.rfind('/') + 1).c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int error = errno;
    close(dirFd);
    if (r != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// True once the other end has closed the connection (within 10 s), unread
// request or not.
bool closedByPeer(int fd) {
    char c;
    ssize_t n = recv(fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// The bytes of a Describe reply, optionally edited after it is made.
std::vector<char> describeReply(const std::wstring& cls, const std::wstring& title,
                                const std::function<void(WireReply&)>& edit = {}) {
    WireReply r;
    r.ok = 1;
    r.pid = 1;
    r.tid = 1;
    r.kind = 0; // top level
    r.classLen = static_cast<uint32_t>(cls.size());
    r.titleLen = static_cast<uint32_t>(title.size());
    if (edit)
        edit(r);
    std::vector<char> out(sizeof r);
    std::memcpy(out.data(), &r, sizeof r);
    for (const auto* s : {&cls, &title}) {
        auto* b = reinterpret_cast<const char*>(s->data());
        out.insert(out.end(), b, b + s->size() * sizeof(wchar_t));
    }
    return out;
}

// A socket published under a handle no window of this process has, so that
// to the calls under test it is another process's window; `serve` answers
// each connection on a thread of its own. Without `serve`, connections are
// never accepted and stay in the backlog.
class FakeWindow {
public:
    FakeWindow(HWND hwnd, std::function<void(int fd)> serve, int backlog = 16)
        : hwnd_(hwnd), serve_(std::move(serve)) {
        char name[32];
        std::snprintf(name, sizeof name, "%016llx",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(hwnd)));
        path_ = windowsFolder() + "/" + name;
        int dirFd = open(path_.substr(0, path_.rfind('/')).c_str(), O_PATH | O_DIRECTORY);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", dirFd, name);
        listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bound_ = bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 listen(listenFd_, backlog) == 0;
        close(dirFd);
        stopFd_ = eventfd(0, EFD_CLOEXEC);
        if (serve_)
            thread_ = std::thread([this] { run(); });
    }
    ~FakeWindow() {
        uint64_t one = 1;
        [[maybe_unused]] auto n = write(stopFd_, &one, sizeof one);
        if (thread_.joinable())
            thread_.join();
        unlink(path_.c_str());
        close(listenFd_);
        close(stopFd_);
    }
    bool bound() const { return bound_; }
    HWND hwnd() const { return hwnd_; }
    const std::string& path() const { return path_; }

private:
    void run() {
        for (;;) {
            pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            if (poll(p, 2, -1) < 0 || p[1].revents)
                return;
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            timeval tv{10, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            serve_(fd);
            close(fd);
        }
    }

    HWND hwnd_;
    std::function<void(int)> serve_;
    std::string path_;
    int listenFd_ = -1;
    int stopFd_ = -1;
    bool bound_ = false;
    std::thread thread_;
};

// Serves every connection with the same bytes once its request has come.
std::function<void(int)> answerWith(std::vector<char> bytes) {
    return [bytes = std::move(bytes)](int fd) {
        WireRequest req;
        if (recv(fd, &req, sizeof req, MSG_WAITALL) == static_cast<ssize_t>(sizeof req))
            send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    };
}

// Polls `done` until it holds (20 s at most).
bool finished(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// The first `count` lines a child writes to `path`, once it has written
// them all (within 20 s).
std::vector<std::string> readyLines(const std::string& path, size_t count) {
    std::vector<std::string> lines;
    finished([&] {
        std::ifstream in(path);
        lines.clear();
        std::string line;
        while (lines.size() < count && std::getline(in, line) && !in.eof())
            lines.push_back(line);
        return lines.size() == count;
    });
    return lines;
}

int threadCount(pid_t pid) {
    int n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

TEST(MessagingPeers, MalformedRepliesFailTheCallAndNothingElse) {
    const std::wstring cls = L"FakePeerClass";
    struct Case {
        const char* what;
        std::vector<char> reply;
        bool valid;
    };
    auto cut = [](std::vector<char> v, size_t n) {
        v.resize(n);
        return v;
    };
    const Case cases[] = {
        {"a well-formed reply", describeReply(cls, L"Fake Title"), true},
        {"a class length near 4 GiB",
         describeReply(cls, L"", [](WireReply& r) { r.classLen = 0xFFFFFFF0; }), false},
        {"a title length near 4 GiB",
         describeReply(cls, L"", [](WireReply& r) { r.titleLen = 0xFFFFFFF0; }), false},
        {"lengths whose sum wraps",
         describeReply(cls, L"", [](WireReply& r) { r.classLen = r.titleLen = 0x80000000; }),
         false},
        {"a wrong magic", describeReply(cls, L"T", [](WireReply& r) { r.magic = 0; }), false},
        {"an unknown window kind", describeReply(cls, L"T", [](WireReply& r) { r.kind = 77; }),
         false},
        {"text shorter than announced",
         describeReply(cls, L"T", [](WireReply& r) { r.titleLen = 500; }), false},
        {"a header cut short", cut(describeReply(cls, L"T"), 10), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeWindow fake(fakeHandle(0), answerWith(c.reply));
        ASSERT_TRUE(fake.bound());
        EXPECT_EQ(FindWindowW(cls.c_str(), nullptr), c.valid ? fake.hwnd() : nullptr);
        EXPECT_EQ(IsWindow(fake.hwnd()), c.valid ? TRUE : FALSE);
        if (!c.valid) {
            SetLastError(0);
            EXPECT_EQ(SendMessageW(fake.hwnd(), kPing, 0, 0), 0);
            EXPECT_NE(GetLastError(), 0u);
        }
    }
}

TEST(MessagingPeers, MessagesThatCarryPointersNeverReachTheWindow) {
    Gate marked;
    LoopThread owner(
        [&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            if (m == kMarker)
                marked.open();
            if (m == kPing)
                return 5;
            return DefWindowProcW(h, m, w, l);
        },
        L"Peer Target", HWND_MESSAGE);
    std::string path = socketPath(owner.hwnd());
    ASSERT_FALSE(path.empty());
    const LPARAM bogus = 0x41414141;
    struct Case {
        const char* what;
        WireOp op;
        UINT message;
        WPARAM wParam;
    };
    const Case cases[] = {
        {"WM_SETTEXT sent", WireOp::Send, WM_SETTEXT, 0},
        {"WM_SETTEXT posted", WireOp::Post, WM_SETTEXT, 0},
        {"WM_GETTEXT sent", WireOp::Send, WM_GETTEXT, 64},
        {"WM_GETTEXT posted", WireOp::Post, WM_GETTEXT, 64},
        {"WM_CREATE sent", WireOp::Send, WM_CREATE, 0},
        {"WM_NCCREATE sent", WireOp::Send, WM_NCCREATE, 0},
        {"WM_TIMER posted", WireOp::Post, WM_TIMER, 1},
        {"a message above the registered range", WireOp::Send, 0x10000, 0},
        {"WM_COPYDATA with a pointer of its own", WireOp::Send, WM_COPYDATA, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = rawConnect(path);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(rawSend(fd, makeRequest(owner.hwnd(), c.op, c.message, c.wParam, bogus)));
        if (c.op == WireOp::Send) {
            EXPECT_FALSE(rawReply(fd).has_value()); // refused: no answer
        }
        close(fd);
    }
    // The window is alive and has seen none of them: a message posted after
    // them arrives, a send is answered, the title is as it was.
    int fd = rawConnect(path);
    ASSERT_GE(fd, 0);
    rawSend(fd, makeRequest(owner.hwnd(), WireOp::Post, kMarker));
    close(fd);
    EXPECT_TRUE(marked.wait());
    auto answer = rawExchange(path, makeRequest(owner.hwnd(), WireOp::Send, kPing));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->ok, 1u);
    EXPECT_EQ(answer->result, 5);
    wchar_t title[64] = L"";
    GetWindowTextW(owner.hwnd(), title, 64);
    EXPECT_STREQ(title, L"Peer Target");
}

TEST(MessagingPeers, ACopyDataSendThatTimedOutStillHandsItsDataOver) {
    Gate received;
    std::vector<char> seen;
    ULONG_PTR seenTag = 0;
    BusyWindow owner(L"Peer Slow Receiver", [&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (m == WM_COPYDATA) {
            auto* cds = reinterpret_cast<COPYDATASTRUCT*>(l);
            seenTag = cds->dwData;
            seen.assign(static_cast<char*>(cds->lpData),
                        static_cast<char*>(cds->lpData) + cds->cbData);
            received.open();
            return 1;
        }
        return DefWindowProcW(h, m, w, l);
    });
    ASSERT_TRUE(owner.hold());

    std::vector<char> data(4096);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + 1);
    WireRequest req = makeRequest(owner.hwnd(), WireOp::Send, WM_COPYDATA);
    req.dwData = 0x5150;
    req.cbData = static_cast<uint32_t>(data.size());
    req.timeoutMs = 1;
    int fd = rawConnect(socketPath(owner.hwnd()));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(rawSend(fd, req, data));
    auto answer = rawReply(fd);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->ok, 0u);
    EXPECT_EQ(answer->error, static_cast<uint32_t>(ERROR_TIMEOUT));
    EXPECT_TRUE(closedByPeer(fd)); // the sending side is done with it
    close(fd);

    // The message is still queued; the window thread runs it now.
    owner.release();
    ASSERT_TRUE(received.wait());
    EXPECT_EQ(seenTag, 0x5150u);
    EXPECT_EQ(seen, data);
}

TEST(MessagingPeers, PostsReturnWithoutWaitingForTheWindow) {
    Gate posted, served;
    WireRequest got;
    bool postedFirst = false;
    FakeWindow fake(fakeHandle(1), [&](int fd) {
        if (recv(fd, &got, sizeof got, MSG_WAITALL) != static_cast<ssize_t>(sizeof got))
            return;
        // A window that never answers: the post has to return on its own.
        postedFirst = posted.wait();
        served.open();
    });
    ASSERT_TRUE(fake.bound());
    EXPECT_TRUE(PostMessageW(fake.hwnd(), kPing, 5, 6));
    posted.open();
    ASSERT_TRUE(served.wait());
    EXPECT_TRUE(postedFirst);
    EXPECT_EQ(got.op, static_cast<uint32_t>(WireOp::Post));
    EXPECT_EQ(got.message, kPing);
    EXPECT_EQ(got.wParam, 5u);
    EXPECT_EQ(got.lParam, 6);
}

TEST(MessagingPeers, CallsGiveUpOnAWindowWhoseBacklogStaysFull) {
    // Never accepts; fill its backlog the way a stopped process lets it fill.
    FakeWindow stopped(fakeHandle(2), nullptr, 0);
    ASSERT_TRUE(stopped.bound());
    std::vector<int> queued;
    for (int fd; queued.size() < 256 && (fd = connectWithoutWaiting(stopped.path())) >= 0;)
        queued.push_back(fd);
    ASSERT_EQ(errno, EAGAIN);
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(stopped.hwnd(), kPing, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    SetLastError(0);
    EXPECT_EQ(SendMessageW(stopped.hwnd(), kPing, 0, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_FALSE(IsWindow(stopped.hwnd()));
    for (int fd : queued)
        close(fd);
}

TEST(MessagingPeers, LookupsAskEveryWindowAtOnce) {
    // Each window answers only once all of them have been asked: a lookup
    // that asks one after the other never hears from the first.
    constexpr int kWindows = 3;
    std::mutex mutex;
    std::condition_variable changed;
    int asked = 0;
    std::vector<std::unique_ptr<FakeWindow>> fakes;
    for (int i = 0; i < kWindows; ++i) {
        auto reply = describeReply(L"FakeLookupClass", L"Fake " + std::to_wstring(i));
        fakes.push_back(std::make_unique<FakeWindow>(fakeHandle(10 + i), [&, reply](int fd) {
            WireRequest req;
            if (recv(fd, &req, sizeof req, MSG_WAITALL) != static_cast<ssize_t>(sizeof req))
                return;
            std::unique_lock lock(mutex);
            ++asked;
            changed.notify_all();
            if (changed.wait_for(lock, 20s, [&] { return asked >= kWindows; }))
                send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }));
        ASSERT_TRUE(fakes.back()->bound());
    }
    EXPECT_EQ(FindWindowW(L"FakeLookupClass", L"Fake 0"), fakes[0]->hwnd());
}

TEST(MessagingPeers, AProcessGetsABoundedShareOfAWindowsConnections) {
    std::atomic<int> pings{0};
    BusyWindow owner(L"Peer Flooded", [&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (m == kPing) {
            ++pings;
            return 1;
        }
        return DefWindowProcW(h, m, w, l);
    });
    ASSERT_TRUE(owner.hold());
    int threadsBefore = threadCount(getpid());

    constexpr int kConnections = win32msg::kMaxConnectionsPerPeer + 8;
    std::string path = socketPath(owner.hwnd());
    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i) {
        int fd = rawConnect(path);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(rawSend(fd, makeRequest(owner.hwnd(), WireOp::Send, kPing)));
        fds.push_back(fd);
    }
    // Those beyond the share are refused at once while the others wait, in
    // service or in line.
    std::vector<bool> refused(fds.size(), false);
    int refusedCount = 0;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (refusedCount < kConnections - win32msg::kMaxConnectionsPerPeer &&
           std::chrono::steady_clock::now() < until) {
        std::vector<pollfd> p;
        for (int fd : fds)
            p.push_back(pollfd{fd, POLLIN, 0});
        poll(p.data(), p.size(), 100);
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!refused[i] && p[i].revents) {
                auto answer = rawReply(fds[i]);
                ASSERT_TRUE(answer.has_value());
                EXPECT_EQ(answer->ok, 0u);
                EXPECT_EQ(answer->error, static_cast<uint32_t>(ERROR_NOT_ENOUGH_QUOTA));
                refused[i] = true;
                ++refusedCount;
            }
        }
    }
    EXPECT_EQ(refusedCount, kConnections - win32msg::kMaxConnectionsPerPeer);
    EXPECT_LE(threadCount(getpid()) - threadsBefore, win32msg::kMaxServedPerPeer);

    // One waiting sender is answered when the window gets to it; the others
    // hang up, and their share comes back although the window still hangs.
    // (Which connections are in service and which in line is not known.)
    int kept = -1;
    for (size_t i = 0; i < fds.size(); ++i) {
        if (!refused[i] && kept < 0)
            kept = fds[i];
        else
            close(fds[i]);
    }
    int again = -1;
    finished([&] {
        int fd = rawConnect(path);
        if (fd < 0)
            return false;
        if (!rawSend(fd, makeRequest(owner.hwnd(), WireOp::Send, kPing))) {
            close(fd);
            return false;
        }
        // One thread takes the connections in turn and refuses or lets in
        // each as its request comes: once a lookup made after this send has
        // been dealt with, the send has been refused or let in, and only a
        // refusal has been written. How long either took is no sign.
        EXPECT_TRUE(lookupSettled(path, owner.hwnd()));
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 0) {
            again = fd; // waiting, not refused
            return true;
        }
        close(fd);
        return false;
    });
    ASSERT_GE(again, 0);
    owner.release();
    for (int fd : {kept, again}) {
        auto answer = rawReply(fd);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->result, 1);
        close(fd);
    }
    // Sent messages run once queued, whoever still waits for them: those of
    // every connection let in.
    EXPECT_TRUE(finished([&] { return pings.load() == win32msg::kMaxConnectionsPerPeer + 1; }));
    EXPECT_EQ(pings.load(), win32msg::kMaxConnectionsPerPeer + 1);
}

// Sends args[2] messages to the window args[1] (hex) through its socket
// args[0], each on a connection of its own, and waits to be killed.
WIN32_TEST_CHILD(flood) {
    HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoull(args[1], nullptr, 16)));
    std::vector<int> fds;
    for (int i = 0; i < std::stoi(args[2]); ++i) {
        int fd = rawConnect(args[0]);
        if (fd < 0 || !rawSend(fd, makeRequest(hwnd, WireOp::Send, kPing)))
            return 2;
        fds.push_back(fd);
    }
    for (;;)
        pause();
}

// Publishes a window whose thread never looks at its queue again; writes
// its socket path and handle (hex) to args[0], a line each.
WIN32_TEST_CHILD(hungWindow) {
    HWND w = createWindow(nullptr, L"Peer Saturated", HWND_MESSAGE);
    std::string path = socketPath(w);
    if (!w || path.empty())
        return 2;
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(w)));
    std::ofstream(args[0]) << path << "\n" << hex << "\n";
    for (;;)
        pause();
}

TEST(MessagingPeers, LookupsAreAnsweredWhileEveryHandlerWaitsForAWindow) {
    std::string readyFile = win32testing::machineRoot() + "/hung-window.ready";
    auto owner = win32testing::spawnChild("hungWindow", {readyFile});
    auto lines = readyLines(readyFile, 2);
    ASSERT_EQ(lines.size(), 2u);
    HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoull(lines[1], nullptr, 16)));
    int threadsBefore = threadCount(owner.pid());
    // Two processes, each with all the handler threads one process may have.
    std::vector<win32testing::Process> floods;
    for (int i = 0; i < win32msg::kMaxConnectionHandlers / win32msg::kMaxServedPerPeer; ++i)
        floods.push_back(win32testing::spawnChild(
            "flood", {lines[0], lines[1], std::to_string(win32msg::kMaxServedPerPeer)}));
    ASSERT_TRUE(finished([&] {
        return threadCount(owner.pid()) - threadsBefore >= win32msg::kMaxConnectionHandlers;
    }));
    EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, nullptr, L"Peer Saturated"), hwnd);
    EXPECT_TRUE(IsWindow(hwnd));
    for (auto& f : floods)
        f.kill();
    owner.kill();
}

// Publishes args[0] message-only windows titled "Peer Many <i>" and waits.
WIN32_TEST_CHILD(manyWindows) {
    for (int i = 0; i < std::stoi(args[0]); ++i)
        if (!createWindow(nullptr, (L"Peer Many " + std::to_wstring(i)).c_str(), HWND_MESSAGE))
            return 2;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        DispatchMessageW(&msg);
    return 0;
}

TEST(MessagingPeers, ALookupFindsEveryWindowOfAProcessWithMany) {
    // More windows than one process may have connections served at a time:
    // a lookup asks them all at once, and none may be left out.
    constexpr int kWindows = 3 * win32msg::kMaxServedPerPeer;
    auto child = win32testing::spawnChild("manyWindows", {std::to_string(kWindows)});
    std::wstring last = L"Peer Many " + std::to_wstring(kWindows - 1);
    ASSERT_TRUE(finished(
        [&] { return FindWindowExW(HWND_MESSAGE, nullptr, nullptr, last.c_str()) != nullptr; }));
    for (int i = 0; i < kWindows; ++i) {
        std::wstring title = L"Peer Many " + std::to_wstring(i);
        EXPECT_NE(FindWindowExW(HWND_MESSAGE, nullptr, nullptr, title.c_str()), nullptr) << i;
    }
    child.kill();
    child.wait();
}

// Leaves the process unable to start threads: as another real user (so that
// the kernel's process limit applies to it, without capabilities that lift
// it) and with a limit of zero. False when that cannot be staged here.
bool forbidNewThreads() {
    if (geteuid() == 0) {
        // Every thread changes user (and so drops its capabilities) with it.
        if (setresuid(65534, 65534, 65534) != 0 || prctl(PR_SET_DUMPABLE, 1) != 0)
            return false;
    }
    rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0)
        return false;
    try {
        std::thread([] {}).join();
        return false;
    } catch (const std::system_error&) {
        return true;
    }
}

// Its window's process can start no more threads when connections come:
// each is refused and the process goes on.
WIN32_TEST_CHILD(noThreads) {
    HWND w = createWindow(nullptr, L"Peer Without Threads", HWND_MESSAGE);
    std::string path = socketPath(w);
    if (!w || path.empty())
        return 2;
    // Still reachable once this process has become another user.
    std::string dir = path.substr(0, path.rfind('/'));
    if (chmod(dir.c_str(), 0711) != 0 || chmod(path.c_str(), 0666) != 0)
        return 2;
    int dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!forbidNewThreads())
        return 20;
    std::string reachable = "/proc/self/fd/" + std::to_string(dirFd) + path.substr(dir.size());
    for (int i = 0; i < 2; ++i) {
        int fd = rawConnect(reachable);
        if (fd < 0)
            return 3;
        rawSend(fd, makeRequest(w, WireOp::Send, kPing));
        auto answer = rawReply(fd);
        if (!answer || answer->ok || answer->error != ERROR_NOT_ENOUGH_MEMORY)
            return 4;
        close(fd);
    }
    return 0;
}

TEST(MessagingPeers, AWindowProcessWithoutThreadsToSpareCarriesOn) {
    auto child = win32testing::spawnChild("noThreads");
    int code = child.wait();
    if (code == 20)
        GTEST_SKIP() << "cannot keep this process from starting threads here";
    EXPECT_EQ(code, 0);
}

// Publishes a window, writes its socket path to args[0], then uses up every
// descriptor it may have and waits.
WIN32_TEST_CHILD(noDescriptors) {
    HWND w = createWindow(nullptr, L"Peer Without Descriptors", HWND_MESSAGE);
    std::string path = socketPath(w);
    int ready = open(args[0].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (!w || path.empty() || ready < 0)
        return 2;
    rlimit few{64, 64};
    setrlimit(RLIMIT_NOFILE, &few);
    while (dup(0) >= 0) {
    }
    path += "\n";
    if (write(ready, path.data(), path.size()) != static_cast<ssize_t>(path.size()))
        return 3;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        DispatchMessageW(&msg);
    return 0;
}

// How many of the process's threads are running or ready to run.
int runningThreads(pid_t pid) {
    int n = 0;
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(task.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream stat(task + "/" + e->d_name + "/stat");
            std::string line;
            std::getline(stat, line);
            auto close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'R')
                ++n;
        }
        closedir(d);
    }
    return n;
}

TEST(MessagingPeers, AcceptingPausesWhileAProcessIsOutOfDescriptors) {
    std::string readyFile = win32testing::machineRoot() + "/no-descriptors.ready";
    auto child = win32testing::spawnChild("noDescriptors", {readyFile});
    auto lines = readyLines(readyFile, 1);
    ASSERT_EQ(lines.size(), 1u);
    std::string path = lines[0];
    // A connection the child cannot accept waits in its backlog; a process
    // that polled again at once would spin on it.
    int fd = rawConnect(path);
    ASSERT_GE(fd, 0);
    int busySamples = 0;
    constexpr int kSamples = 200;
    for (int i = 0; i < kSamples; ++i) {
        busySamples += runningThreads(child.pid()) > 0;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_LT(busySamples, kSamples / 2);
    close(fd);
    child.kill();
    child.wait();
}

} // namespace
