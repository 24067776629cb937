// Windows of other processes facing peers that misbehave, each a real
// process: requests made by hand on a process's socket, peers that answer
// with bad bytes, never answer or never accept, processes that are stopped,
// floods of connections, a window table scribbled on, and window processes
// short of threads or descriptors.
#include "../src/messaging_internal.h"
#include "messaging_support.h"

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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
using win32msg::TableEntry;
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
    return std::string(CompatWin32_RuntimeDirectory()) + "/windows";
}

HWND handleFrom(const std::string& hex) {
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoull(hex, nullptr, 16)));
}

std::string hexOf(HWND hwnd) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(hwnd)));
    return hex;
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

// Makes a lookup of `hwnd` on a connection of its own and waits until the
// window's process has dealt with it: answered it, or refused the connection
// (perhaps before the request was written). False when no connection could
// be made or nothing came.
bool describeSettled(const std::string& path, HWND hwnd) {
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

std::string readyFile(const char* name) {
    static int serial = 0;
    return win32testing::machineRoot() + "/" + name + "." + std::to_string(++serial) + ".ready";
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

// --- The window table, written by hand as a peer could --------------------------

// The table file mapped as any process of the user may map it.
class HandTable {
public:
    HandTable() {
        std::string path = windowsFolder() + "/" + win32msg::kTableFile;
        fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ >= 0)
            map_ = mmap(nullptr, win32msg::kTableBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    }
    ~HandTable() {
        if (map_ != MAP_FAILED)
            munmap(map_, win32msg::kTableBytes);
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return map_ != MAP_FAILED; }

    // Holds this process's liveness lock, as the library does.
    bool holdLiveness() {
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        l.l_start = win32msg::kTableLivenessLocks + getpid();
        l.l_len = 1;
        return fcntl(fd_, F_OFD_SETLK, &l) == 0;
    }

    uint64_t* header() { return static_cast<uint64_t*>(map_); }
    std::atomic_ref<uint32_t> used() {
        return std::atomic_ref<uint32_t>(
            reinterpret_cast<win32msg::TableHeader*>(map_)->used);
    }
    uint64_t* entry(uint32_t i) {
        return reinterpret_cast<uint64_t*>(static_cast<char*>(map_) + win32msg::kTableHeaderBytes +
                                           size_t{i} * sizeof(TableEntry));
    }
    std::atomic_ref<uint64_t> state(uint32_t i) { return std::atomic_ref<uint64_t>(*entry(i)); }

    // A handle as the machine gives them out.
    HWND newHandle() {
        auto* h = reinterpret_cast<win32msg::TableHeader*>(map_);
        uint32_t n = std::atomic_ref<uint32_t>(h->nextHandle).fetch_add(1);
        return reinterpret_cast<HWND>(static_cast<uintptr_t>(0x10000 + 2 * (n % 0x3FFF7FFF)));
    }

    // Takes a free entry for `e` under `owner`, leaving its sequence number
    // odd when `leaveOpen`; the entry's index, or -1.
    int put(uint32_t owner, const TableEntry& e, bool leaveOpen = false) {
        for (uint32_t i = 0; i < win32msg::kTableEntries; ++i) {
            uint64_t s = state(i).load();
            if (win32msg::tableOwner(s) != 0 || (s & 1))
                continue;
            uint64_t open = (uint64_t{owner} << 32) | uint32_t(s + 1);
            if (!state(i).compare_exchange_strong(s, open))
                continue;
            uint64_t words[sizeof(TableEntry) / 8];
            std::memcpy(words, &e, sizeof words);
            for (size_t k = 1; k < std::size(words); ++k)
                std::atomic_ref<uint64_t>(entry(i)[k]).store(words[k]);
            if (!leaveOpen)
                state(i).store((uint64_t{owner} << 32) | uint32_t(s + 2));
            uint32_t u = used().load();
            while (u < i + 1 && !used().compare_exchange_weak(u, i + 1)) {
            }
            return int(i);
        }
        return -1;
    }

    // Entries taken by `owner`.
    int countOf(uint32_t owner) {
        int n = 0;
        for (uint32_t i = 0; i < win32msg::kTableEntries; ++i)
            n += win32msg::tableOwner(state(i).load()) == owner;
        return n;
    }

private:
    int fd_ = -1;
    void* map_ = MAP_FAILED;
};

// What the library keeps of an ASCII name: FNV-1a of its lower-case form.
uint32_t asciiNameHash(const std::wstring& name) {
    uint32_t hash = 2166136261u;
    for (wchar_t c : name)
        hash = (hash ^ uint32_t(c >= L'A' && c <= L'Z' ? c + 32 : c)) * 16777619u;
    return hash;
}

TableEntry handEntry(HWND hwnd, const std::wstring& cls, const std::wstring& title,
                     uint32_t kind = 0) {
    TableEntry e{};
    e.hwnd = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hwnd));
    e.tid = static_cast<uint32_t>(getpid());
    e.kind = kind;
    e.classHash = asciiNameHash(cls);
    e.titleHash = asciiNameHash(title);
    e.classLen = static_cast<uint16_t>(cls.size());
    e.titleLen = static_cast<uint16_t>(title.size());
    for (size_t i = 0; i < cls.size(); ++i)
        e.className[i] = static_cast<char16_t>(cls[i]);
    for (size_t i = 0; i < title.size(); ++i)
        e.title[i] = static_cast<char16_t>(title[i]);
    return e;
}

// A listening socket under this process's name in the windows folder, as
// the library would make it.
int listenAsThisProcess(int backlog) {
    std::string dir = windowsFolder();
    int dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%d", dirFd, getpid());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink((dir + "/" + std::to_string(getpid())).c_str());
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              listen(fd, backlog) == 0;
    close(dirFd);
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

// A window made by hand: listed in the table as this process's and served
// on this process's socket by `serve` (each connection in turn), or never
// accepted (`serve` empty, backlog 0). Writes its handle to args[0] and
// lives until killed. args[1] and args[2] are its class and title.
int handMadeWindow(const std::vector<std::string>& args, const std::function<void(int)>& serve) {
    std::wstring cls(args[1].begin(), args[1].end()), title(args[2].begin(), args[2].end());
    HandTable table;
    if (!table.ok() || !table.holdLiveness())
        return 2;
    int listener = listenAsThisProcess(serve ? 16 : 0);
    HWND hwnd = table.newHandle();
    if (listener < 0 || table.put(uint32_t(getpid()), handEntry(hwnd, cls, title)) < 0)
        return 3;
    std::ofstream(args[0]) << hexOf(hwnd) << "\n";
    for (;;) {
        if (!serve) {
            pause();
            continue;
        }
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        serve(fd);
        close(fd);
    }
}

// Reads requests one after the other and answers each but posts with the
// bytes args[3] (hex); with args[4] "close", ends the connection after each
// answer.
WIN32_TEST_CHILD(answeringWindow) {
    std::vector<char> bytes;
    for (size_t i = 0; i + 1 < args[3].size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(args[3].substr(i, 2), nullptr, 16)));
    const bool closeAfter = args[4] == "close";
    return handMadeWindow(args, [&](int fd) {
        WireRequest req;
        while (recv(fd, &req, sizeof req, MSG_WAITALL) == static_cast<ssize_t>(sizeof req)) {
            std::vector<char> data(req.cbData);
            if (req.cbData && recv(fd, data.data(), data.size(), MSG_WAITALL) != ssize_t(req.cbData))
                return;
            if (req.op == static_cast<uint32_t>(WireOp::Post))
                continue;
            send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (closeAfter)
                return;
        }
    });
}

// Writes every request it reads to args[3], a line each, and never answers.
WIN32_TEST_CHILD(silentWindow) {
    return handMadeWindow(args, [&](int fd) {
        WireRequest req;
        while (recv(fd, &req, sizeof req, MSG_WAITALL) == static_cast<ssize_t>(sizeof req)) {
            std::ofstream(args[3], std::ios::app) << req.op << " " << req.message << " "
                                                  << req.wParam << " " << req.lParam << "\n";
        }
    });
}

WIN32_TEST_CHILD(unacceptingWindow) {
    return handMadeWindow(args, nullptr);
}

struct HandMade {
    win32testing::Process process;
    HWND hwnd = nullptr;
};

HandMade startHandMade(const char* mode, const std::string& cls, const std::string& title,
                       std::vector<std::string> more = {}) {
    std::string ready = readyFile(mode);
    std::vector<std::string> args{ready, cls, title};
    args.insert(args.end(), more.begin(), more.end());
    HandMade made{win32testing::spawnChild(mode, args), nullptr};
    auto lines = readyLines(ready, 1);
    if (lines.size() == 1)
        made.hwnd = handleFrom(lines[0]);
    return made;
}

std::string hexBytes(const std::vector<char>& bytes) {
    std::string hex;
    char two[3];
    for (char b : bytes) {
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(b));
        hex += two;
    }
    return hex;
}

// The bytes of a reply, optionally edited after it is made.
std::vector<char> replyBytes(const std::wstring& cls, const std::wstring& title,
                             const std::function<void(WireReply&)>& edit = {}) {
    WireReply r;
    r.ok = 1;
    r.result = 77;
    r.pid = 1;
    r.tid = 1;
    r.kind = 0; // top level
    r.state.visible = TRUE;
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

// Before any hand-made window: the table exists once this process has a
// window of its own.
void makeTable() {
    static HWND own = createWindow(nullptr, L"Peer Test Table Maker", HWND_MESSAGE);
    ASSERT_NE(own, nullptr);
}

TEST(MessagingPeers, MalformedRepliesFailTheCallAndNothingElse) {
    makeTable();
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
        {"a well-formed reply", replyBytes(cls, L"Fake Title"), true},
        {"a class length near 4 GiB",
         replyBytes(cls, L"", [](WireReply& r) { r.classLen = 0xFFFFFFF0; }), false},
        {"a title length near 4 GiB",
         replyBytes(cls, L"", [](WireReply& r) { r.titleLen = 0xFFFFFFF0; }), false},
        {"lengths whose sum wraps",
         replyBytes(cls, L"", [](WireReply& r) { r.classLen = r.titleLen = 0x80000000; }), false},
        {"a wrong magic", replyBytes(cls, L"T", [](WireReply& r) { r.magic = 0; }), false},
        {"an unknown window kind", replyBytes(cls, L"T", [](WireReply& r) { r.kind = 77; }),
         false},
        {"text shorter than announced",
         replyBytes(cls, L"T", [](WireReply& r) { r.titleLen = 500; }), false},
        {"a header cut short", cut(replyBytes(cls, L"T"), 10), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fake = startHandMade("answeringWindow", "FakePeerClass", "Fake Title",
                                  {hexBytes(c.reply), c.valid ? "keep" : "close"});
        ASSERT_NE(fake.hwnd, nullptr);
        // Lookups read the table: the window is listed whatever it answers.
        EXPECT_EQ(FindWindowW(cls.c_str(), L"Fake Title"), fake.hwnd);
        EXPECT_TRUE(IsWindow(fake.hwnd));
        // What only its process can tell fails cleanly when it answers badly.
        EXPECT_EQ(IsWindowVisible(fake.hwnd), c.valid ? TRUE : FALSE);
        SetLastError(0);
        EXPECT_EQ(SendMessageW(fake.hwnd, kPing, 0, 0), c.valid ? 77 : 0);
        EXPECT_EQ(GetLastError() != 0, !c.valid);
        fake.process.kill();
        fake.process.wait();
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

TEST(MessagingPeers, OneConnectionCarriesRequestsOneAfterTheOther) {
    std::mutex mutex;
    std::vector<WPARAM> sent, posted;
    LoopThread owner(
        [&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            std::lock_guard lock(mutex);
            if (m == kPing) {
                sent.push_back(w);
                return static_cast<LRESULT>(w) * 2;
            }
            if (m == kMarker)
                posted.push_back(w);
            return DefWindowProcW(h, m, w, l);
        },
        L"Peer Sequence", HWND_MESSAGE);
    int fd = rawConnect(socketPath(owner.hwnd()));
    ASSERT_GE(fd, 0);
    // Posts and sends in one stream: posts are not answered, each send is.
    for (WPARAM i = 1; i <= 3; ++i) {
        ASSERT_TRUE(rawSend(fd, makeRequest(owner.hwnd(), WireOp::Post, kMarker, 10 * i)));
        ASSERT_TRUE(rawSend(fd, makeRequest(owner.hwnd(), WireOp::Send, kPing, i)));
        auto answer = rawReply(fd);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->result, static_cast<int64_t>(2 * i));
    }
    close(fd);
    EXPECT_TRUE(finished([&] {
        std::lock_guard lock(mutex);
        return posted.size() == 3;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(sent, (std::vector<WPARAM>{1, 2, 3}));
    EXPECT_EQ(posted, (std::vector<WPARAM>{10, 20, 30}));
}

TEST(MessagingPeers, ACopyDataSendWhoseSenderHungUpStillHandsItsDataOver) {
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
    int fd = rawConnect(socketPath(owner.hwnd()));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(rawSend(fd, req, data));
    // The window is busy: no answer yet. The sender gives up.
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    close(fd);

    // The message is still queued; the window thread runs it now, and its
    // answer goes nowhere.
    owner.release();
    ASSERT_TRUE(received.wait());
    EXPECT_EQ(seenTag, 0x5150u);
    EXPECT_EQ(seen, data);
    // The process serves on.
    EXPECT_TRUE(rawExchange(socketPath(owner.hwnd()), makeRequest(owner.hwnd(), WireOp::Describe))
                    .has_value());
}

TEST(MessagingPeers, AbortIfHungIsAnsweredWhileTheWindowThreadIsHung) {
    BusyWindow owner(L"Peer Hung Receiver", [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        return m == kPing ? static_cast<LRESULT>(w) + 1 : DefWindowProcW(h, m, w, l);
    });
    int fd = rawConnect(socketPath(owner.hwnd()));
    ASSERT_GE(fd, 0);
    // A send served: the window's thread now reads this connection itself.
    ASSERT_TRUE(rawSend(fd, makeRequest(owner.hwnd(), WireOp::Send, kPing, 1)));
    auto first = rawReply(fd);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->result, 2);

    ASSERT_TRUE(owner.hold());
    CompatWin32_SetTimeScale(1000); // the thread counts as hung within milliseconds
    WireRequest req = makeRequest(owner.hwnd(), WireOp::Send, kPing, 5);
    req.flags = SMTO_ABORTIFHUNG;
    ASSERT_TRUE(rawSend(fd, req));
    // Answered while the thread is still held, not once it is free again.
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 20000), 1);
    CompatWin32_SetTimeScale(1);
    owner.release();
    auto refused = rawReply(fd);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->ok, 0u);
    EXPECT_EQ(refused->error, static_cast<uint32_t>(ERROR_TIMEOUT));

    // Free again, the thread serves the connection's sends as before.
    ASSERT_TRUE(rawSend(fd, makeRequest(owner.hwnd(), WireOp::Send, kPing, 7)));
    auto later = rawReply(fd);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->result, 8);
    close(fd);
}

TEST(MessagingPeers, PostsReturnWithoutWaitingForTheWindow) {
    makeTable();
    std::string log = readyFile("silent") + ".log";
    auto fake = startHandMade("silentWindow", "SilentPeer", "Silent Peer", {log});
    ASSERT_NE(fake.hwnd, nullptr);
    // A process that never answers: the post has to return on its own.
    EXPECT_TRUE(PostMessageW(fake.hwnd, kPing, 5, 6));
    auto lines = readyLines(log, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::to_string(static_cast<int>(WireOp::Post)) + " " +
                            std::to_string(kPing) + " 5 6");
    fake.process.kill();
    fake.process.wait();
}

TEST(MessagingPeers, CallsGiveUpOnAProcessWhoseBacklogStaysFull) {
    makeTable();
    // Never accepts; fill its backlog the way a stopped process lets it fill.
    auto stuck = startHandMade("unacceptingWindow", "StuckPeer", "Stuck Peer");
    ASSERT_NE(stuck.hwnd, nullptr);
    std::string path = socketPath(stuck.hwnd);
    std::vector<int> queued;
    for (int fd; queued.size() < 256 && (fd = connectWithoutWaiting(path)) >= 0;)
        queued.push_back(fd);
    ASSERT_EQ(errno, EAGAIN);
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(stuck.hwnd, kPing, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    SetLastError(0);
    EXPECT_EQ(SendMessageW(stuck.hwnd, kPing, 0, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    // Its window is still a window: lookups do not ask its process.
    EXPECT_TRUE(IsWindow(stuck.hwnd));
    EXPECT_EQ(FindWindowW(L"StuckPeer", nullptr), stuck.hwnd);
    for (int fd : queued)
        close(fd);
    stuck.process.kill();
    stuck.process.wait();
}

// A top-level window (class args[1], title args[2]) and a message-only one
// (title args[2] + " Hidden") that answer kPing with 5; writes both handles
// to args[0] and pumps until killed.
WIN32_TEST_CHILD(ordinaryWindows) {
    std::wstring cls(args[1].begin(), args[1].end()), title(args[2].begin(), args[2].end());
    registerClass(cls.c_str(), testWindowProc);
    Handler ping = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        return m == kPing ? 5 : DefWindowProcW(h, m, w, l);
    };
    HWND top = createWindow(ping, title.c_str(), nullptr, 0, cls.c_str());
    HWND hidden = createWindow(ping, (title + L" Hidden").c_str(), HWND_MESSAGE);
    if (!top || !hidden)
        return 2;
    std::ofstream(args[0]) << hexOf(top) << "\n" << hexOf(hidden) << "\n";
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        DispatchMessageW(&msg);
    return 0;
}

struct Ordinary {
    win32testing::Process process;
    HWND top = nullptr;
    HWND hidden = nullptr;
};

Ordinary startOrdinary(const std::string& cls, const std::string& title) {
    std::string ready = readyFile("ordinary");
    Ordinary o{win32testing::spawnChild("ordinaryWindows", {ready, cls, title}), nullptr, nullptr};
    auto lines = readyLines(ready, 2);
    if (lines.size() == 2) {
        o.top = handleFrom(lines[0]);
        o.hidden = handleFrom(lines[1]);
    }
    return o;
}

TEST(MessagingPeers, LookupsNeverWaitForAStoppedProcess) {
    auto stopped = startOrdinary("PeerStoppedClass", "Peer Stopped");
    auto awake = startOrdinary("PeerAwakeClass", "Peer Awake");
    ASSERT_TRUE(stopped.top && awake.top);
    ASSERT_EQ(kill(stopped.process.pid(), SIGSTOP), 0);

    // Its windows are windows still, found and described from the table.
    EXPECT_EQ(FindWindowW(L"PeerStoppedClass", L"Peer Stopped"), stopped.top);
    EXPECT_EQ(FindWindowW(nullptr, L"peer stopped"), stopped.top);
    EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, nullptr, L"Peer Stopped Hidden"),
              stopped.hidden);
    EXPECT_TRUE(IsWindow(stopped.top));
    DWORD pid = 0;
    EXPECT_NE(GetWindowThreadProcessId(stopped.top, &pid), 0u);
    EXPECT_EQ(static_cast<pid_t>(pid), stopped.process.pid());
    wchar_t text[64] = L"";
    EXPECT_EQ(GetClassNameW(stopped.top, text, 64), 16);
    EXPECT_STREQ(text, L"PeerStoppedClass");
    EXPECT_EQ(GetWindowTextW(stopped.top, text, 64), 12);
    EXPECT_STREQ(text, L"Peer Stopped");
    EXPECT_EQ(FindWindowW(L"PeerAwakeClass", L"Peer Awake"), awake.top);

    // Only messages to its own windows wait for it.
    DWORD_PTR result = 0;
    SetLastError(0);
    EXPECT_EQ(SendMessageTimeoutW(stopped.top, kPing, 0, 0, SMTO_NORMAL, 200, &result), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(SendMessageW(awake.top, kPing, 0, 0), 5);

    ASSERT_EQ(kill(stopped.process.pid(), SIGCONT), 0);
    EXPECT_EQ(SendMessageW(stopped.top, kPing, 0, 0), 5);
}

// Waits (20 s at most) until `count` of the connections not yet answered
// have an answer to read; marks and returns those that have.
std::vector<size_t> awaitAnswers(const std::vector<int>& fds, std::vector<bool>& answered,
                                 size_t count) {
    std::vector<size_t> found;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (found.size() < count && std::chrono::steady_clock::now() < until) {
        std::vector<pollfd> p;
        for (int fd : fds)
            p.push_back(pollfd{fd, POLLIN, 0});
        poll(p.data(), p.size(), 100);
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!answered[i] && p[i].revents) {
                answered[i] = true;
                found.push_back(i);
            }
        }
    }
    return found;
}

TEST(MessagingPeers, AProcessGetsABoundedShareOfConnectionsAndOfTheWaitingRoom) {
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
    std::string path = socketPath(owner.hwnd());

    // Connections beyond the share are refused as they come.
    constexpr int kExtra = 8;
    std::vector<int> fds;
    for (int i = 0; i < win32msg::kMaxConnectionsPerPeer + kExtra; ++i) {
        int fd = rawConnect(path);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    std::vector<bool> answered(fds.size(), false);
    auto refused = awaitAnswers(fds, answered, kExtra);
    ASSERT_EQ(refused.size(), size_t(kExtra));
    for (size_t i : refused) {
        auto answer = rawReply(fds[i]);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->error, static_cast<uint32_t>(ERROR_NOT_ENOUGH_QUOTA));
        close(fds[i]);
    }
    std::vector<int> live;
    for (size_t i = 0; i < fds.size(); ++i)
        if (!answered[i])
            live.push_back(fds[i]);
    ASSERT_EQ(live.size(), size_t(win32msg::kMaxConnectionsPerPeer));
    // The connection that probes the room below is in use from now on: one
    // that brings nothing is not kept for long.
    const int probe = live.back();
    ASSERT_TRUE(rawSend(probe, makeRequest(owner.hwnd(), WireOp::Post, kMarker)));

    // Sends beyond the share of the waiting room are answered at once, the
    // others wait for the window, none with a thread of its own.
    std::vector<int> senders(live.begin(), live.begin() + win32msg::kMaxSendsPerPeer + kExtra);
    for (int fd : senders)
        ASSERT_TRUE(rawSend(fd, makeRequest(owner.hwnd(), WireOp::Send, kPing)));
    std::vector<bool> replied(senders.size(), false);
    auto turnedAway = awaitAnswers(senders, replied, kExtra);
    ASSERT_EQ(turnedAway.size(), size_t(kExtra));
    for (size_t i : turnedAway) {
        auto answer = rawReply(senders[i]);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->error, static_cast<uint32_t>(ERROR_NOT_ENOUGH_QUOTA));
    }
    EXPECT_LE(threadCount(getpid()), threadsBefore);

    // A sender that hangs up leaves its send waiting, and counted: no room
    // comes back while the window hangs.
    int hungUp = 0;
    for (size_t i = 0; i < senders.size() && hungUp < kExtra; ++i) {
        if (!replied[i]) {
            std::erase(live, senders[i]);
            close(senders[i]);
            senders[i] = -1;
            ++hungUp;
        }
    }
    ASSERT_TRUE(rawSend(probe, makeRequest(owner.hwnd(), WireOp::Send, kPing)));
    auto answer = rawReply(probe);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error, static_cast<uint32_t>(ERROR_NOT_ENOUGH_QUOTA));

    // Once the window runs them, every send let in is answered (or dropped,
    // its sender gone), and the room is there again.
    owner.release();
    for (size_t i = 0; i < senders.size(); ++i) {
        if (senders[i] < 0 || replied[i])
            continue;
        auto done = rawReply(senders[i]);
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(done->result, 1);
    }
    EXPECT_TRUE(finished([&] { return pings.load() == win32msg::kMaxSendsPerPeer; }));
    ASSERT_TRUE(rawSend(probe, makeRequest(owner.hwnd(), WireOp::Send, kPing)));
    answer = rawReply(probe);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result, 1);
    EXPECT_EQ(pings.load(), win32msg::kMaxSendsPerPeer + 1);
    for (int fd : live)
        close(fd);
}

// Opens args[2] connections to the window args[1] (hex) through the socket
// args[0], each with a send; writes how many were turned away to args[3]
// once every send has been let in or turned away, and waits to be killed.
WIN32_TEST_CHILD(flood) {
    HWND hwnd = handleFrom(args[1]);
    std::vector<int> fds;
    for (int i = 0; i < std::stoi(args[2]); ++i) {
        int fd = rawConnect(args[0]);
        if (fd < 0)
            return 2;
        rawSend(fd, makeRequest(hwnd, WireOp::Send, kPing));
        fds.push_back(fd);
    }
    // Requests are dealt with in the order their connections became
    // readable: once a lookup on a connection made after them all is
    // answered, every refusal has been written.
    if (!describeSettled(args[0], hwnd))
        return 3;
    int refused = 0;
    for (int fd : fds) {
        pollfd p{fd, POLLIN, 0};
        refused += poll(&p, 1, 0) > 0;
    }
    std::ofstream(args[3]) << refused << "\n";
    for (;;)
        pause();
}

// Sends kPing by hand to the window args[1] (hex) through the socket
// args[0]; once the send is let in (not refused), writes "waiting" to args[2];
// returns 0 when it is answered with 1.
WIN32_TEST_CHILD(patientSender) {
    HWND hwnd = handleFrom(args[1]);
    int fd = rawConnect(args[0]);
    if (fd < 0 || !rawSend(fd, makeRequest(hwnd, WireOp::Send, kPing)))
        return 2;
    if (!describeSettled(args[0], hwnd))
        return 3;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0)
        return 4; // refused
    std::ofstream(args[2]) << "waiting\n";
    auto answer = rawReply(fd);
    return answer && answer->ok && answer->result == 1 ? 0 : 5;
}

TEST(MessagingPeers, ProcessesThatFloodAWindowLeaveRoomForOthers) {
    BusyWindow owner(L"Peer Crowded", [&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        return m == kPing ? 1 : DefWindowProcW(h, m, w, l);
    });
    ASSERT_TRUE(owner.hold());
    // Eight processes each try for nearly twice their share of the waiting
    // room of a window that hangs (as many connections as they may have,
    // but one for the lookup that settles them).
    constexpr int kFloods = 8;
    constexpr int kTries = win32msg::kMaxConnectionsPerPeer - 1;
    std::vector<win32testing::Process> floods;
    std::vector<std::string> reports;
    for (int i = 0; i < kFloods; ++i) {
        reports.push_back(readyFile("flood"));
        floods.push_back(win32testing::spawnChild(
            "flood", {socketPath(owner.hwnd()), hexOf(owner.hwnd()), std::to_string(kTries),
                      reports.back()}));
    }
    for (const auto& report : reports) {
        auto lines = readyLines(report, 1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(std::stoi(lines[0]), kTries - win32msg::kMaxSendsPerPeer);
    }
    // Another process's send is let in and answered once the window is free.
    std::string waiting = readyFile("patient");
    auto sender = win32testing::spawnChild(
        "patientSender", {socketPath(owner.hwnd()), hexOf(owner.hwnd()), waiting});
    readyLines(waiting, 1); // or the sender has ended, refused
    owner.release();
    EXPECT_EQ(sender.wait(), 0);
    for (auto& f : floods)
        f.kill();
}

// Opens args[1] connections to the socket args[0] and sends nothing on
// them; writes "open" to args[2] once they are all made, then "ended" once
// the window's process has ended every one ("held" when it has not within
// 60 s), and waits to be killed.
WIN32_TEST_CHILD(idleConnections) {
    std::vector<int> fds;
    for (int i = 0; i < std::stoi(args[1]); ++i) {
        int fd = rawConnect(args[0]);
        if (fd < 0)
            return 2;
        fds.push_back(fd);
    }
    std::ofstream(args[2]) << "open\n";
    const bool ended = win32testing::endedByPeer(fds);
    std::ofstream(args[2], std::ios::app) << (ended ? "ended" : "held") << "\n";
    for (;;)
        pause();
}

TEST(MessagingPeers, ConnectionsThatSendNothingHoldTheRoomOnlyBriefly) {
    auto target = startOrdinary("PeerIdleClass", "Peer Idle Target");
    ASSERT_NE(target.hidden, nullptr);
    const std::string path = socketPath(target.hidden);
    // A connection that has been used may idle as long as it likes.
    int used = rawConnect(path);
    ASSERT_GE(used, 0);
    ASSERT_TRUE(rawSend(used, makeRequest(target.hidden, WireOp::Send, kPing)));
    auto first = rawReply(used);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->result, 5);

    // Processes that take every connection the window's process admits,
    // each its whole share, and never use one.
    constexpr int kHolders = win32msg::kMaxConnections / win32msg::kMaxConnectionsPerPeer;
    std::vector<win32testing::Process> holders;
    std::vector<std::string> reports;
    for (int i = 0; i < kHolders; ++i) {
        reports.push_back(readyFile("idle"));
        holders.push_back(win32testing::spawnChild(
            "idleConnections",
            {path, std::to_string(win32msg::kMaxConnectionsPerPeer), reports.back()}));
    }
    for (const auto& report : reports)
        ASSERT_EQ(readyLines(report, 1), std::vector<std::string>{"open"});

    // Another process's send gets in within the deadline's bound (and a
    // generous margin), once the idle connections have been ended.
    const auto bound = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(win32msg::kFirstRequestMs) + 20s;
    bool answered = false;
    DWORD error = 0;
    while (!answered && std::chrono::steady_clock::now() < bound) {
        DWORD_PTR result = 0;
        answered = SendMessageTimeoutW(target.hidden, kPing, 0, 0, SMTO_NORMAL, 5000, &result) &&
                   result == 5;
        if (!answered) {
            error = GetLastError();
            std::this_thread::sleep_for(20ms);
        }
    }
    EXPECT_TRUE(answered) << "last error " << error;
    for (const auto& report : reports) {
        auto lines = readyLines(report, 2);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], "ended");
    }
    // The connection in use outlived them.
    ASSERT_TRUE(rawSend(used, makeRequest(target.hidden, WireOp::Send, kPing)));
    auto again = rawReply(used);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->result, 5);
    close(used);
    for (auto& holder : holders)
        holder.kill();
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
    constexpr int kWindows = 40;
    auto child = win32testing::spawnChild("manyWindows", {std::to_string(kWindows)});
    std::wstring last = L"Peer Many " + std::to_wstring(kWindows - 1);
    ASSERT_TRUE(finished(
        [&] { return FindWindowExW(HWND_MESSAGE, nullptr, nullptr, last.c_str()) != nullptr; }));
    for (int i = 0; i < kWindows; ++i) {
        std::wstring title = L"Peer Many " + std::to_wstring(i);
        EXPECT_NE(FindWindowExW(HWND_MESSAGE, nullptr, nullptr, title.c_str()), nullptr) << i;
    }
    // Enumerating them in handle order finds each once.
    int count = 0;
    for (HWND h = nullptr; (h = FindWindowExW(HWND_MESSAGE, h, L"MessagingTestWindow", nullptr));)
        count += GetWindowTextLengthW(h) > 0 && IsWindow(h);
    EXPECT_GE(count, kWindows);
    child.kill();
    child.wait();
}

// Scribbles on the window table as a broken or hostile program of the user
// could, then writes "ready" to args[0] and waits. args[1] is a process that
// has ended; its "window" is listed as if it lived.
WIN32_TEST_CHILD(scribbler) {
    HandTable table;
    if (!table.ok() || !table.holdLiveness())
        return 2;
    const uint32_t me = static_cast<uint32_t>(getpid());
    const uint32_t ended = static_cast<uint32_t>(std::stoul(args[1]));
    auto bad = [&](const wchar_t* cls, const std::function<void(TableEntry&)>& edit) {
        TableEntry e = handEntry(table.newHandle(), cls, L"Scribbled");
        edit(e);
        return table.put(me, e) >= 0;
    };
    bool ok = bad(L"ScribbledKind", [](TableEntry& e) { e.kind = 7; }) &&
              bad(L"ScribbledLength", [](TableEntry& e) { e.classLen = 60000; }) &&
              bad(L"ScribbledHandle", [](TableEntry& e) { e.hwnd |= 1; }) &&
              bad(L"ScribbledThread", [](TableEntry& e) { e.tid = 0; }) &&
              bad(L"ScribbledSurrogate", [](TableEntry& e) { e.title[0] = 0xD800; }) &&
              table.put(me, handEntry(table.newHandle(), L"ScribbledOpen", L"Scribbled"), true) >= 0 &&
              table.put(ended, handEntry(table.newHandle(), L"ScribbledGhost", L"Scribbled")) >= 0 &&
              table.put(me, handEntry(table.newHandle(), L"ScribbledFine", L"Scribbled")) >= 0;
    if (!ok)
        return 3;
    // Every entry counts as taken at some time.
    table.used().store(0xFFFFFFFF);
    std::ofstream(args[0]) << "ready\n";
    for (;;)
        pause();
}

TEST(MessagingPeers, ATableScribbledOnNeitherCrashesNorHangsALookup) {
    makeTable();
    auto good = startOrdinary("PeerGoodClass", "Peer Good");
    ASSERT_NE(good.top, nullptr);
    auto ended = win32testing::spawnChild("manyWindows", {"0"});
    ended.kill();
    ended.wait();
    std::string ready = readyFile("scribbler");
    auto scribbler = win32testing::spawnChild("scribbler", {ready, std::to_string(ended.pid())});
    ASSERT_EQ(readyLines(ready, 1).size(), 1u);

    // Well-formed windows are found as before; what fails its checks, or is
    // never still long enough to copy, is passed over.
    EXPECT_EQ(FindWindowW(L"PeerGoodClass", L"Peer Good"), good.top);
    EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, nullptr, L"Peer Good Hidden"), good.hidden);
    HWND fine = FindWindowW(L"ScribbledFine", nullptr);
    EXPECT_NE(fine, nullptr);
    DWORD pid = 0;
    GetWindowThreadProcessId(fine, &pid);
    EXPECT_EQ(static_cast<pid_t>(pid), scribbler.pid());
    for (const wchar_t* cls : {L"ScribbledKind", L"ScribbledLength", L"ScribbledHandle",
                               L"ScribbledThread", L"ScribbledOpen", L"ScribbledGhost"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(cls)));
        EXPECT_EQ(FindWindowW(cls, nullptr), nullptr);
    }
    // A lone surrogate reads as U+FFFD.
    HWND odd = FindWindowW(L"ScribbledSurrogate", nullptr);
    ASSERT_NE(odd, nullptr);
    wchar_t title[16] = L"";
    GetWindowTextW(odd, title, 16);
    EXPECT_EQ(title[0], wchar_t(0xFFFD));
    // The entry of the process that ended is cleared by the lookups that met it.
    HandTable table;
    ASSERT_TRUE(table.ok());
    EXPECT_EQ(table.countOf(static_cast<uint32_t>(ended.pid())), 0);
    EXPECT_GT(table.countOf(static_cast<uint32_t>(scribbler.pid())), 0);
    // Windows come and go as before.
    HWND mine = createWindow(nullptr, L"Peer After Scribbles");
    ASSERT_NE(mine, nullptr);
    EXPECT_TRUE(DestroyWindow(mine));
    scribbler.kill();
    scribbler.wait();
    good.process.kill();
    good.process.wait();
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

// Its window's process can start no more threads once its window is up: it
// still serves sends, here its own made by hand (as another user, no other
// process of its user is at hand) while its thread pumps messages.
WIN32_TEST_CHILD(noThreads) {
    HWND w = createWindow(
        [](HWND h, UINT m, WPARAM wp, LPARAM l) -> LRESULT {
            return m == kPing ? 9 : DefWindowProcW(h, m, wp, l);
        },
        L"Peer Without Threads", HWND_MESSAGE);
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
    int fd = rawConnect(reachable);
    if (fd < 0)
        return 3;
    for (int i = 0; i < 3; ++i) {
        if (!rawSend(fd, makeRequest(w, WireOp::Send, kPing)))
            return 4;
        // The answer comes once this thread has run the message.
        pollfd p{fd, POLLIN, 0};
        for (int turns = 0; turns < 2000 && poll(&p, 1, 10) == 0; ++turns) {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&msg);
        }
        auto answer = rawReply(fd);
        if (!answer || !answer->ok || answer->result != 9)
            return 5;
    }
    close(fd);
    return 0;
}

TEST(MessagingPeers, AWindowProcessThatCanStartNoThreadsStillServesItsWindows) {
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

TEST(MessagingPeers, AcceptingPausesWhileAProcessIsOutOfDescriptors) {
    std::string readyPath = readyFile("no-descriptors");
    auto child = win32testing::spawnChild("noDescriptors", {readyPath});
    auto lines = readyLines(readyPath, 1);
    ASSERT_EQ(lines.size(), 1u);
    std::string path = lines[0];
    // A connection the child cannot accept waits in its backlog; a process
    // that polled again at once would spin on it.
    int fd = rawConnect(path);
    ASSERT_GE(fd, 0);
    int busySamples = 0;
    constexpr int kSamples = 200;
    for (int i = 0; i < kSamples; ++i) {
        busySamples += win32testing::runningThreads(child.pid()) > 0;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_LT(busySamples, kSamples / 2);
    close(fd);
    child.kill();
    child.wait();
}

} // namespace
