// Windows of other processes: lookups, WM_COPYDATA and posted messages over
// the per-window sockets, state changes, and the refusals (stale socket,
// another user, oversized payload).
#include "../src/messaging_internal.h"
#include "messaging_support.h"

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <linux/securebits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace messaging_test;
using namespace std::chrono_literals;

namespace {

constexpr UINT kChildEnded = WM_USER + 900;
constexpr UINT kPosted = WM_USER + 7;
constexpr UINT kAskBack = WM_USER + 8;

// Builds a 300-byte payload in which every index divisible by 7 (0, 7, 14, …) holds a zero byte.
// The receivers copy it by cbData, so comparisons cover the whole buffer and not a NUL-terminated
// prefix.
std::vector<char> testPayload() {
    std::vector<char> bytes(300);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i % 7 == 0 ? 0 : i);
    return bytes;
}

// Each byte becomes one wchar_t with no decoding, which gives the right text only for ASCII, such
// as the window titles passed between the test and its children.
std::wstring wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// Pumps the calling thread's messages until the child has ended; answers its
// exit code.
int pumpUntilEnded(win32testing::Process& child) {
    // The id is taken on the pumping thread before the waiter starts, so the waiter posts back to
    // this thread and not to itself.
    DWORD me = GetCurrentThreadId();
    std::thread waiter([&] {
        int code = child.wait();
        // Posting with no window makes this a thread message carrying the exit code in wParam. The
        // loop below tells it apart from window traffic by its null hwnd.
        PostThreadMessageW(me, kChildEnded, static_cast<WPARAM>(code), 0);
    });
    MSG msg;
    int code = -1;
    // If GetMessageW ends through WM_QUIT or an error before the child's notice arrives, the
    // function answers -1.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == kChildEnded && !msg.hwnd) {
            code = static_cast<int>(msg.wParam);
            break;
        }
        DispatchMessageW(&msg);
    }
    // The join also covers the early-exit case: child.wait() still runs to completion before the
    // waiter is joined.
    waiter.join();
    return code;
}

// Sends a WM_COPYDATA request of `announced` bytes carrying `sent` bytes;
// true when an answer came back, false when the window's process closed the
// connection without one (refused).
bool rawCopyDataAnswered(int fd, HWND hwnd, uint32_t announced, uint32_t sent) {
    // cbData announces `announced` bytes, but only `sent` filler bytes follow the header. This
    // lets a caller announce a size far beyond what is actually written.
    win32msg::WireRequest req;
    req.op = static_cast<uint32_t>(win32msg::WireOp::Send);
    req.hwnd = reinterpret_cast<uintptr_t>(hwnd);
    req.message = WM_COPYDATA;
    req.dwData = 0x8001;
    req.cbData = announced;
    std::vector<char> bytes(sizeof req + sent, 'x');
    std::memcpy(bytes.data(), &req, sizeof req);
    // MSG_NOSIGNAL makes a peer that already closed return an error instead of raising SIGPIPE in
    // the test process. A short or failed send counts as not answered.
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        return false;
    win32msg::WireReply reply;
    // MSG_WAITALL waits for a full reply. A close without a reply gives 0 bytes, which counts as
    // refused.
    return recv(fd, &reply, sizeof reply, MSG_WAITALL) == static_cast<ssize_t>(sizeof reply);
}

// Each failing step returns its own nonzero code, so the parent's expected 0 means every check
// passed.
WIN32_TEST_CHILD(copyData) {
    // args: message-only title, top-level title, owner pid
    std::wstring hiddenTitle = wide(args[0]);
    HWND hidden = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, hiddenTitle.c_str());
    if (!hidden)
        return 2;
    // The receiver is message-only, so a plain FindWindowW lookup must not see it.
    if (FindWindowW(nullptr, hiddenTitle.c_str()))
        return 3;
    auto payload = testPayload();
    COPYDATASTRUCT cds{0x8001, static_cast<DWORD>(payload.size()), payload.data()};
    // 1234 is the value the parent's WM_COPYDATA handler returns, so it proves the handler's
    // answer travelled back across processes.
    if (SendMessageW(hidden, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)) != 1234)
        return 4;
    if (!PostMessageW(hidden, kPosted, 77, 0))
        return 5;

    HWND top = FindWindowW(L"messagingtestwindow", wide(args[1]).c_str());
    if (!top)
        return 6;
    DWORD pid = 0;
    GetWindowThreadProcessId(top, &pid);
    if (std::to_string(pid) != args[2])
        return 7;
    // Joins input with the foreground window's thread before the show, foreground and focus calls.
    // The parent then expects these calls to be counted exactly once each.
    AttachThreadInput(GetCurrentThreadId(),
                      GetWindowThreadProcessId(GetForegroundWindow(), nullptr), TRUE);
    ShowWindow(top, SW_SHOW);
    SetForegroundWindow(top);
    SetFocus(top);

    // One byte over COMPAT_MAX_COPYDATA_BYTES. The send must fail with 0 and
    // ERROR_INVALID_PARAMETER rather than reach the receiver.
    std::vector<char> big(COMPAT_MAX_COPYDATA_BYTES + 1);
    COPYDATASTRUCT tooBig{1, static_cast<DWORD>(big.size()), big.data()};
    SetLastError(0);
    if (SendMessageW(hidden, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&tooBig)) != 0 ||
        GetLastError() != ERROR_INVALID_PARAMETER)
        return 8;
    return 0;
}

// Sends WM_COPYDATA to the window titled args[0], whose thread is busy,
// with a time-out of 1 ms.
WIN32_TEST_CHILD(copyDataTimesOut) {
    HWND busy = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, wide(args[0]).c_str());
    if (!busy)
        return 2;
    auto payload = testPayload();
    COPYDATASTRUCT cds{0x8002, static_cast<DWORD>(payload.size()), payload.data()};
    DWORD_PTR result = 0;
    SetLastError(0);
    // The receiver's thread is held inside another handler, so a 1 ms time-out must expire. The
    // call answers 0 and sets ERROR_TIMEOUT.
    if (SendMessageTimeoutW(busy, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL, 1,
                            &result) != 0)
        return 3;
    return GetLastError() == ERROR_TIMEOUT ? 0 : 4;
}

WIN32_TEST_CHILD(publishAndWait) {
    // Publishes a message-only window and pumps until quit. The parent kills this process rather
    // than closing the window.
    HWND w = createWindow(nullptr, wide(args[0]).c_str(), HWND_MESSAGE);
    if (!w)
        return 2;
    pumpUntilQuit();
    return 0;
}

// Its window answers kAskBack by sending WM_COPYDATA back to the window
// titled args[0] (in the process that is waiting for this answer).
WIN32_TEST_CHILD(sendBack) {
    HWND w = createWindow(
        [&](HWND h, UINT m, WPARAM wp, LPARAM l) -> LRESULT {
            if (m == kAskBack) {
                HWND back = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, wide(args[0]).c_str());
                char text[] = "back";
                COPYDATASTRUCT cds{2, sizeof text, text};
                // Adds 1 to the waiting process's answer, so the parent sees its own handler's 41
                // come back as 42.
                return SendMessageW(back, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)) + 1;
            }
            if (m == WM_CLOSE)
                PostQuitMessage(0);
            return DefWindowProcW(h, m, wp, l);
        },
        L"Messaging Child Echo", HWND_MESSAGE);
    if (!w)
        return 2;
    pumpUntilQuit();
    return 0;
}

// Its window (titled args[1]) answers kBounce, its own sends made the way
// args[0] names (a SendWay); pumps until WM_CLOSE.
WIN32_TEST_CHILD(bouncer) {
    // args[0] is the integer value of a SendWay, as written by the parent with static_cast<int>.
    Handler bounce = bouncer(static_cast<SendWay>(std::stoi(args[0])));
    HWND w = createWindow(
        [bounce](HWND h, UINT m, WPARAM wp, LPARAM l) -> LRESULT {
            if (m == WM_CLOSE)
                PostQuitMessage(0);
            return bounce(h, m, wp, l);
        },
        wide(args[1]).c_str(), HWND_MESSAGE);
    if (!w)
        return 2;
    pumpUntilQuit();
    return 0;
}

// Connects as another user (effective uid 65534, keeping the capabilities
// needed to reach the socket) and sends an otherwise valid request.
WIN32_TEST_CHILD(foreignUser) {
    // SECBIT_NO_SETUID_FIXUP keeps the capabilities when the effective uid leaves 0, so the socket
    // stays reachable after the switch.
    if (prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP) != 0)
        return 10;
    // Only the effective uid changes to 65534. The real and saved uids stay as they were (-1
    // leaves them unchanged).
    if (setresuid(static_cast<uid_t>(-1), 65534, static_cast<uid_t>(-1)) != 0)
        return 11;
    int fd = rawConnect(args[0]);
    if (fd < 0)
        return 12;
    // The handle arrives as hexadecimal without a prefix, matching the parent's "%llx" formatting.
    HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoull(args[1], nullptr, 16)));
    bool answered = rawCopyDataAnswered(fd, hwnd, 4, 4);
    close(fd);
    // Answers 1 when the owner replied, so the parent's expected 0 means the request was refused.
    return answered ? 1 : 0;
}

TEST(MessagingProcesses, CopyDataAndPostedMessagesArriveOnTheOwnersLoop) {
    std::vector<char> received;
    ULONG_PTR dwData = 0;
    DWORD receivedOn = 0;
    WPARAM posted = 0;
    HWND hidden = createWindow(
        [&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            if (m == WM_COPYDATA) {
                auto* cds = reinterpret_cast<COPYDATASTRUCT*>(l);
                dwData = cds->dwData;
                received.assign(static_cast<char*>(cds->lpData),
                                static_cast<char*>(cds->lpData) + cds->cbData);
                receivedOn = GetCurrentThreadId();
                return 1234;
            }
            if (m == kPosted)
                posted = w;
            return DefWindowProcW(h, m, w, l);
        },
        L"Messaging Receiver", HWND_MESSAGE);
    HWND top = createWindow(nullptr, L"Messaging Main Window");
    ASSERT_TRUE(hidden && top);

    auto child =
        win32testing::spawnChild("copyData", {"Messaging Receiver", "Messaging Main Window",
                                              std::to_string(GetCurrentProcessId())});
    // Pumping while the child runs lets this thread serve the child's synchronous sends. Without
    // it, SendMessageW in the child would wait until the child itself ended.
    EXPECT_EQ(pumpUntilEnded(child), 0);
    MSG msg;
    // Drains messages still queued after the child ended, such as the posted kPosted, before
    // `posted` is checked.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);

    EXPECT_EQ(dwData, 0x8001u);
    EXPECT_EQ(received, testPayload());
    EXPECT_EQ(receivedOn, GetCurrentThreadId());
    EXPECT_EQ(posted, 77u);
    COMPAT_WINDOW_STATE s;
    ASSERT_TRUE(CompatWin32_GetWindowState(top, &s));
    EXPECT_TRUE(s.visible);
    EXPECT_EQ(s.lastShowCommand, SW_SHOW);
    EXPECT_EQ(s.foregroundCount, 1u);
    EXPECT_EQ(s.focusCount, 1u);
    EXPECT_EQ(GetForegroundWindow(), top);
    DestroyWindow(hidden);
    DestroyWindow(top);
}

TEST(MessagingProcesses, ASenderServesASendBackFromTheProcessItWaitsFor) {
    DWORD servedOn = 0;
    HWND mine = createWindow(
        [&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            if (m != WM_COPYDATA)
                return DefWindowProcW(h, m, w, l);
            servedOn = GetCurrentThreadId();
            return 41;
        },
        L"Messaging Waiting Sender", HWND_MESSAGE);
    auto child = win32testing::spawnChild("sendBack", {"Messaging Waiting Sender"});
    HWND echo = nullptr;
    ASSERT_TRUE(win32testing::eventually([&] {
        echo = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, L"Messaging Child Echo");
        return echo != nullptr;
    }));
    // 42 is this window's 41 plus the child's 1. It arrives only if this thread served the nested
    // WM_COPYDATA while waiting inside SendMessageW.
    EXPECT_EQ(SendMessageW(echo, kAskBack, 0, 0), 42);
    EXPECT_EQ(servedOn, GetCurrentThreadId());
    PostMessageW(echo, WM_CLOSE, 0, 0);
    EXPECT_EQ(child.wait(), 0);
    DestroyWindow(mine);
}

TEST(MessagingProcesses, SendsNestedBetweenTwoProcessesAreAnsweredAtEveryDepth) {
    const struct {
        const char* what;
        SendWay way;
        WPARAM depth;
    } cases[] = {
        {"SendMessageW, two sends back", SendWay::Send, 1},
        {"SendMessageW, three levels", SendWay::Send, 3},
        {"SendMessageTimeoutW, two sends back", SendWay::Timeout, 1},
        {"SendMessageTimeoutW with SMTO_ABORTIFHUNG, three levels", SendWay::TimeoutAbortIfHung, 3},
    };
    // A serial in the title keeps each case's lookup from finding a window of an earlier case's
    // child.
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring title = L"Messaging Bouncer " + std::to_wstring(++serial);
        auto child = win32testing::spawnChild("bouncer", {std::to_string(static_cast<int>(c.way)),
                                                          std::string(title.begin(), title.end())});
        HWND peer = nullptr;
        ASSERT_TRUE(win32testing::eventually([&] {
            peer = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, title.c_str());
            return peer != nullptr;
        }));
        // Sent from a new thread each time, which nothing has been sent to
        // before: the sends back find it as they find a thread that starts
        // a conversation.
        std::atomic<bool> finished{false};
        LRESULT answer = 0;
        std::thread sender([&] {
            // The reply window is created on the sender thread itself, so sends coming back target
            // that thread.
            HWND mine = createWindow(bouncer(c.way));
            answer = sendBounce(c.way, peer, c.depth, mine);
            DestroyWindow(mine);
            finished = true;
        });
        // A send that is never served never returns: the child's end frees it.
        const bool inTime = win32testing::eventually([&] { return finished.load(); }, 60s);
        // Killing the child makes the blocked send return so that join below can finish. The
        // answer is then checked anyway and expected to fail.
        if (!inTime)
            child.kill();
        sender.join();
        EXPECT_TRUE(inTime) << "deadlocked";
        EXPECT_EQ(answer, bounceTotal(c.depth));
        PostMessageW(peer, WM_CLOSE, 0, 0);
        EXPECT_TRUE(child.endsWithin(20s));
        // A killed child reports 128 + SIGKILL. A child that ended normally through WM_CLOSE
        // reports 0.
        EXPECT_EQ(child.wait(), inTime ? 0 : 128 + SIGKILL);
    }
}

TEST(MessagingProcesses, CopyDataWhoseSenderGaveUpStillArrivesWhole) {
    std::promise<void> blocked, release;
    std::promise<std::vector<char>> received;
    LoopThread owner(
        [&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            if (m == kAskBack) {
                blocked.set_value();
                release.get_future().wait();
                return 0;
            }
            if (m == WM_COPYDATA) {
                auto* cds = reinterpret_cast<COPYDATASTRUCT*>(l);
                received.set_value(
                    std::vector<char>(static_cast<char*>(cds->lpData),
                                      static_cast<char*>(cds->lpData) + cds->cbData));
                return 1;
            }
            return DefWindowProcW(h, m, w, l);
        },
        L"Messaging Busy Receiver", HWND_MESSAGE);
    // The posted kAskBack parks the owner thread inside its handler until `release` is set.
    // `blocked` confirms it is parked before the child sends.
    ASSERT_TRUE(PostMessageW(owner.hwnd(), kAskBack, 0, 0));
    blocked.get_future().wait();
    auto child = win32testing::spawnChild("copyDataTimesOut", {"Messaging Busy Receiver"});
    EXPECT_EQ(child.wait(), 0);
    // The release comes only after the child saw its time-out. The WM_COPYDATA delivered
    // afterwards must still carry the full payload the child no longer waits for.
    release.set_value();
    auto data = received.get_future();
    ASSERT_EQ(data.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(data.get(), testPayload());
}

TEST(MessagingProcesses, AWindowWhoseProcessDiedIsNoWindow) {
    auto child = win32testing::spawnChild("publishAndWait", {"Messaging Short Lived"});
    HWND found = nullptr;
    ASSERT_TRUE(win32testing::eventually([&] {
        found = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, L"Messaging Short Lived");
        return found != nullptr;
    }));
    EXPECT_TRUE(IsWindow(found));
    DWORD pid = 0;
    EXPECT_NE(GetWindowThreadProcessId(found, &pid), 0u);
    EXPECT_EQ(static_cast<pid_t>(pid), child.pid());

    char path[256];
    // The path is read while the window is alive, because the lookups fail once the process is
    // gone.
    ASSERT_GT(CompatWin32_WindowSocketPath(found, path, sizeof path), 0);
    child.kill();
    child.wait();
    struct stat st;
    // The socket file survives the kill, so the lookups below must recognise the dead owner some
    // other way than a missing file.
    ASSERT_EQ(stat(path, &st), 0); // left behind by the killed process

    EXPECT_FALSE(IsWindow(found));
    EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, nullptr, L"Messaging Short Lived"), nullptr);
    SetLastError(0);
    COPYDATASTRUCT cds{1, 0, nullptr};
    EXPECT_EQ(SendMessageW(found, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    // Posting to the dead window fails just as sending does.
    EXPECT_FALSE(PostMessageW(found, kPosted, 0, 0));
}

TEST(MessagingProcesses, OversizedAndForeignRequestsAreRefused) {
    std::atomic<int> calls{0};
    LoopThread owner(
        [&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            if (m != WM_COPYDATA)
                return DefWindowProcW(h, m, w, l);
            ++calls;
            return 1;
        },
        L"Messaging Guarded", HWND_MESSAGE);
    char path[256];
    ASSERT_GT(CompatWin32_WindowSocketPath(owner.hwnd(), path, sizeof path), 0);

    int fd = rawConnect(path);
    ASSERT_GE(fd, 0);
    // A valid 4-byte request on a fresh connection is answered and reaches the handler once. This
    // is the baseline for the refusals below.
    EXPECT_TRUE(rawCopyDataAnswered(fd, owner.hwnd(), 4, 4));
    close(fd);
    EXPECT_EQ(calls.load(), 1);

    fd = rawConnect(path);
    ASSERT_GE(fd, 0);
    // Announcing one byte over the limit, even with no data sent, gets the connection closed
    // without a reply. The handler count stays at 1.
    EXPECT_FALSE(rawCopyDataAnswered(fd, owner.hwnd(), COMPAT_MAX_COPYDATA_BYTES + 1, 0));
    close(fd);
    EXPECT_EQ(calls.load(), 1);

    // Switching uid in the child requires root, so non-root runs stop after the size check.
    if (geteuid() != 0)
        GTEST_SKIP() << "a request from another user needs root to stage";
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(owner.hwnd())));
    auto child = win32testing::spawnChild("foreignUser", {path, hex});
    // Exit code 0 means the foreign user's otherwise valid request went unanswered. The unchanged
    // count shows the handler never ran for it.
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(calls.load(), 1);
}

} // namespace
