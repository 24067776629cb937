// Windows and message queues within one process: the sent-message rules,
// posted-message filters, WM_QUIT, window life cycle and lookup.
#include "messaging_support.h"

#include <win32/control.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

using namespace messaging_test;
using namespace std::chrono_literals;

namespace {

// Private message numbers above WM_USER, so they cannot collide with system messages; each test
// gives them its own meaning.
constexpr UINT kPing = WM_USER + 1;
constexpr UINT kPong = WM_USER + 2;
constexpr UINT kGo = WM_USER + 3;

// Runs `f` on a thread and fails the test when it does not finish in time
// (a deadlock), instead of hanging the run.
void finishesInTime(std::function<void()> f) {
    // std::launch::async gives `f` a thread of its own, so this thread stays free to time the
    // wait; get() afterwards rethrows anything `f` threw.
    auto done = std::async(std::launch::async, std::move(f));
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "deadlocked";
    done.get();
}

// This thread sends kPing to a window of another thread, whose procedure sends kPong back here
// before it answers; the outer send returns only if this blocked sender serves that kPong.
TEST(MessagingQueue, SendersServeMessagesSentToThemWhileTheyWait) {
    finishesInTime([] {
        // Atomic because the kPong procedure writes it and this thread reads it afterwards.
        std::atomic<DWORD> pongThread{0};
        DWORD me = GetCurrentThreadId();
        // `mine` belongs to the finishesInTime thread, the same thread that later blocks in
        // SendMessageW.
        HWND mine = createWindow([&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            if (m != kPong)
                return DefWindowProcW(h, m, w, l);
            pongThread = GetCurrentThreadId();
            return 40 + static_cast<LRESULT>(w);
        });
        // The LoopThread constructor returns only after its thread has made its window, so
        // other.hwnd() is ready below.
        LoopThread other([&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            if (m != kPing)
                return DefWindowProcW(h, m, w, l);
            // Sends back to the thread that is blocked sending to us.
            return SendMessageW(mine, kPong, w, 0) + 100;
        });
        // Trace with w = 2: kPong answers 40 + 2 = 42, kPing adds 100, giving 142.
        EXPECT_EQ(SendMessageW(other.hwnd(), kPing, 2, 0), 142);
        // The recorded thread id shows kPong ran on the waiting sender's own thread.
        EXPECT_EQ(pongThread.load(), me); // ran on its own thread, inside SendMessageW
        DestroyWindow(mine);
    });
}

TEST(MessagingQueue, SendsNestedBetweenTwoThreadsAreAnsweredAtEveryDepth) {
    const struct {
        const char* what;
        SendWay way;
        WPARAM depth;
    } cases[] = {
        {"SendMessageW, one send back", SendWay::Send, 1},
        {"SendMessageW, three levels", SendWay::Send, 3},
        {"SendMessageTimeoutW, three levels", SendWay::Timeout, 3},
        {"SendMessageTimeoutW with SMTO_ABORTIFHUNG, three levels", SendWay::TimeoutAbortIfHung, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own pair of windows, and `other` is stopped when its scope ends.
        finishesInTime([&] {
            // Both windows answer kBounce by sending back to the window named in lParam, so the
            // sends alternate between the two threads at every level.
            HWND mine = createWindow(bouncer(c.way));
            LoopThread other(bouncer(c.way));
            // bounceTotal(d) is 2^(d+1) - 1: depth 1 gives 1 + 1 + 1 = 3, and depth 3 gives 15,
            // one for every send in the tree.
            EXPECT_EQ(sendBounce(c.way, other.hwnd(), c.depth, mine), bounceTotal(c.depth));
            DestroyWindow(mine);
        });
    }
}

TEST(MessagingQueue, SameThreadSendCallsTheProcedureAtOnceNested) {
    int depth = 0, maxDepth = 0;
    // The procedure sends kPing to its own window while it is still handling kPing.
    HWND w = createWindow([&](HWND h, UINT m, WPARAM wp, LPARAM l) -> LRESULT {
        if (m != kPing)
            return DefWindowProcW(h, m, wp, l);
        // `depth` counts the frames of this procedure that are active at once; `maxDepth` keeps
        // the highest count.
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        if (wp > 0)
            SendMessageW(h, kPing, wp - 1, 0);
        --depth;
        return static_cast<LRESULT>(wp);
    });
    // Only the outermost wParam of 3 comes back, because the answers of the inner sends are
    // discarded.
    EXPECT_EQ(SendMessageW(w, kPing, 3, 0), 3);
    // wParam values 3, 2, 1 and 0 each add a frame before any of them returns, so four frames are
    // active at once.
    EXPECT_EQ(maxDepth, 4);
    DestroyWindow(w);
}

TEST(MessagingQueue, SentMessagesRunInsideGetMessageBeforePostedOnes) {
    std::vector<std::string> seen;
    HWND w = createWindow([&](HWND h, UINT m, WPARAM wp, LPARAM l) -> LRESULT {
        if (m == kPing)
            seen.push_back("sent");
        if (m == kPong)
            seen.push_back("posted");
        return DefWindowProcW(h, m, wp, l);
    });
    // Posted before the send even exists, so the sent message running first cannot be down to
    // arrival order.
    ASSERT_TRUE(PostMessageW(w, kPong, 0, 0)); // posted first
    // The sender posts kGo only after its SendMessageW has returned, so GetMessageW can return kGo
    // only after serving the sent kPing.
    std::thread sender([&] {
        SendMessageW(w, kPing, 0, 0);
        PostMessageW(w, kGo, 0, 0);
    });
    MSG msg;
    // Only kGo passes the filter; the sent message is served while waiting.
    ASSERT_GT(GetMessageW(&msg, w, kGo, kGo), 0);
    EXPECT_EQ(msg.message, kGo);
    // kPong is still queued at this point, because the kGo..kGo filter passed over it.
    EXPECT_EQ(seen, std::vector<std::string>{"sent"});
    sender.join();
    // kGo has already been taken, so the only message left is the kPong posted at the start.
    ASSERT_GT(GetMessageW(&msg, nullptr, 0, 0), 0);
    DispatchMessageW(&msg);
    EXPECT_EQ(seen, (std::vector<std::string>{"sent", "posted"}));
    DestroyWindow(w);
}

TEST(MessagingQueue, GetMessageFiltersByWindowAndMessageNumber) {
    HWND a = createWindow(nullptr, L"a");
    HWND b = createWindow(nullptr, L"b");
    HWND child = createWindow(nullptr, L"child", b, WS_CHILD);
    // Queue order: a(1), b(2), thread(3), child(4), a(5); wParam identifies each message in the
    // cases below.
    PostMessageW(a, WM_USER + 10, 1, 0);
    PostMessageW(b, WM_USER + 20, 2, 0);
    PostThreadMessageW(GetCurrentThreadId(), WM_USER + 30, 3, 0);
    PostMessageW(child, WM_USER + 40, 4, 0);
    PostMessageW(a, WM_USER + 50, 5, 0);

    struct Case {
        HWND filter;
        UINT lo, hi;
        WPARAM expected;
    } cases[] = {
        {b, 0, 0, 2},                             // the window itself
        {b, 0, 0, 4},                             // and its children
        {(HWND)(LONG_PTR)-1, 0, 0, 3},            // thread messages only
        {nullptr, WM_USER + 50, WM_USER + 60, 5}, // number range
        {nullptr, 0, 0, 1},                       // whatever is left
    };
    // Each case first peeks and then takes its message, so the cases depend on their order: b
    // takes 2 and then the child's 4, HWND -1 takes only the thread message 3, and the number
    // range skips 1 to reach 5.
    for (const auto& c : cases) {
        MSG msg{};
        ASSERT_TRUE(PeekMessageW(&msg, c.filter, c.lo, c.hi, PM_NOREMOVE));
        EXPECT_EQ(msg.wParam, c.expected);
        ASSERT_GT(GetMessageW(&msg, c.filter, c.lo, c.hi), 0);
        EXPECT_EQ(msg.wParam, c.expected);
    }
    MSG msg;
    // All five messages have been taken, so the queue is now empty.
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    DestroyWindow(child);
    DestroyWindow(a);
    DestroyWindow(b);

    SetLastError(0);
    // `a` has been destroyed, so it is now a stale handle rather than a null one.
    EXPECT_EQ(GetMessageW(&msg, a, 0, 0), -1); // not a window any more
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST(MessagingQueue, QuitEndsTheLoopAfterTheMessagesBeforeIt) {
    std::vector<WPARAM> seen;
    // PostQuitMessage marks the calling thread's queue, so the whole exchange runs on `t` and
    // leaves the test thread's queue untouched.
    std::thread t([&] {
        HWND w = createWindow([&](HWND h, UINT m, WPARAM wp, LPARAM l) -> LRESULT {
            if (m == kPing)
                seen.push_back(wp);
            return DefWindowProcW(h, m, wp, l);
        });
        PostMessageW(w, kPing, 1, 0);
        PostQuitMessage(7);
        PostMessageW(w, kPing, 2, 0);
        MSG msg;
        // A window filter does not see the quit; a number filter does.
        EXPECT_FALSE(PeekMessageW(&msg, w, WM_QUIT, WM_QUIT, PM_NOREMOVE));
        // The kPong..kPong range excludes both kPing messages, yet the peek still returns the
        // pending quit.
        EXPECT_TRUE(PeekMessageW(&msg, nullptr, kPong, kPong, PM_NOREMOVE));
        EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
        BOOL r;
        // GetMessageW returns 0 only after both kPing messages are dispatched, including the one
        // posted after the quit.
        while ((r = GetMessageW(&msg, nullptr, 0, 0)) > 0)
            DispatchMessageW(&msg);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
        EXPECT_EQ(msg.wParam, 7u);
        DestroyWindow(w);
    });
    t.join();
    // `seen` is read only after join, so it never races with the writes made on `t`.
    EXPECT_EQ(seen, (std::vector<WPARAM>{1, 2}));
}

TEST(MessagingQueue, PostThreadMessageNeedsTheThreadsQueue) {
    std::promise<DWORD> id;
    std::promise<void> release;
    std::thread t([&] {
        id.set_value(GetCurrentThreadId());
        // The thread stays alive until `release` is set, so `tid` names a running thread that has
        // never used a message function.
        release.get_future().wait();
    });
    DWORD tid = id.get_future().get();
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageW(tid, kPing, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    release.set_value();
    t.join();
}

TEST(MessagingQueue, APostedQueueHoldsTenThousandMessages) {
    // The calling thread's own queue, filled by window and by thread.
    HWND w = createWindow(nullptr);
    DWORD me = GetCurrentThreadId();
    struct Case {
        const char* what;
        // std::function lets both posting forms share one loop.
        std::function<BOOL(WPARAM)> post;
    };
    const Case cases[] = {
        {"PostMessageW", [&](WPARAM n) { return PostMessageW(w, kPing, n, 0); }},
        {"PostThreadMessageW", [&](WPARAM n) { return PostThreadMessageW(me, kPing, n, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // ASSERT stops at the first refused post and prints its n.
        for (WPARAM n = 0; n < 10000; ++n)
            ASSERT_TRUE(c.post(n)) << n;
        SetLastError(0);
        EXPECT_FALSE(c.post(10000));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
        // Taking one off makes room for one more; the refused one is lost.
        MSG msg;
        // The oldest message leaves first; its wParam of 0 shows the queue keeps posting order.
        ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(msg.wParam, 0u);
        EXPECT_TRUE(c.post(10001));
        WPARAM last = 0;
        // Starts at 1 for the message taken above: 9,999 originals plus the 10001 remain, so the
        // total is 10,001, and draining empties the queue before the next case.
        int count = 1;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            last = msg.wParam;
            ++count;
        }
        EXPECT_EQ(count, 10001);
        EXPECT_EQ(last, 10001u);
    }
    DestroyWindow(w);
}

TEST(MessagingQueue, SendTimeoutAndReceiverEndingReleaseTheSender) {
    finishesInTime([] {
        std::promise<HWND> made;
        std::promise<void> stop;
        std::thread idle([&] {
            // Creating the window on `idle` makes that thread its owner, and `idle` never takes
            // messages.
            made.set_value(createWindow(nullptr));
            stop.get_future().wait(); // never looks at its queue
        });
        HWND w = made.get_future().get();
        // 99 is a sentinel: it shows the timed-out send leaves the result unwritten.
        DWORD_PTR result = 99;
        SetLastError(0);
        EXPECT_EQ(SendMessageTimeoutW(w, kPing, 0, 0, SMTO_NORMAL, 50, &result), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
        EXPECT_EQ(result, 99u);

        // A sender without a timeout is released when the thread ends.
        std::thread ender([&] {
            std::this_thread::sleep_for(50ms);
            stop.set_value();
        });
        // Blocks until `ender` lets `idle` return about 50 ms later; the send answers 0, and the
        // window has gone with its thread.
        EXPECT_EQ(SendMessageW(w, kPing, 0, 0), 0);
        EXPECT_FALSE(IsWindow(w));
        ender.join();
        idle.join();
    });
}

TEST(MessagingQueue, AbortIfHungGivesUpOnAThreadThatStoppedLookingAtItsQueue) {
    CompatWin32_SetTimeScale(1000); // five simulated seconds pass in five milliseconds
    std::promise<HWND> made;
    std::promise<void> stop;
    std::thread stuck([&] {
        made.set_value(createWindow(nullptr));
        stop.get_future().wait();
    });
    HWND w = made.get_future().get();
    // At this time scale, 20 ms is 20 simulated seconds in which `stuck` never looks at its queue.
    std::this_thread::sleep_for(20ms);
    DWORD_PTR result = 0;
    SetLastError(0);
    // Without the hung test this would wait for ever.
    EXPECT_EQ(
        SendMessageTimeoutW(w, kPing, 0, 0, SMTO_ABORTIFHUNG | SMTO_NOTIMEOUTIFNOTHUNG, 1, &result),
        0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    stop.set_value();
    stuck.join();
    // Reset after join so later tests run in real time; EXPECT failures above do not skip this
    // line.
    CompatWin32_SetTimeScale(1);
}

TEST(MessagingQueue, MessageTimeIsTheTimeOfTheMessageBeingHandled) {
    LONG timeSeen = -1;
    HWND w = createWindow([&](HWND h, UINT m, WPARAM wp, LPARAM l) -> LRESULT {
        if (m == kPing)
            timeSeen = GetMessageTime();
        return DefWindowProcW(h, m, wp, l);
    });
    // Taken before the post, so the message's time must be at least this value.
    DWORD before = GetTickCount();
    PostMessageW(w, kPing, 0, 0);
    MSG msg;
    ASSERT_GT(GetMessageW(&msg, nullptr, 0, 0), 0);
    DispatchMessageW(&msg);
    // GetMessageTime inside the procedure returns the time stamp of the message being dispatched.
    EXPECT_EQ(static_cast<DWORD>(timeSeen), msg.time);
    EXPECT_GE(msg.time, before);
    DestroyWindow(w);
}

TEST(MessagingWindows, CreationAndDestructionSendTheirMessagesInOrder) {
    std::vector<std::pair<std::wstring, UINT>> log;
    auto recorder = [&](const wchar_t* name) {
        // `name` points at a string literal, so capturing the pointer is enough; `log` is captured
        // by reference.
        return [&log, name](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            if (m == WM_NCCREATE || m == WM_CREATE || m == WM_DESTROY || m == WM_NCDESTROY)
                log.emplace_back(name, m);
            return DefWindowProcW(h, m, w, l);
        };
    };
    HWND parent = createWindow(recorder(L"parent"), L"parent");
    HWND child = createWindow(recorder(L"child"), L"child", parent, WS_CHILD);
    ASSERT_TRUE(parent && child);
    EXPECT_EQ(GetParent(child), parent);
    EXPECT_TRUE(IsChild(parent, child));
    // Drops the creation messages; only the destruction order is checked.
    log.clear();
    ASSERT_TRUE(DestroyWindow(parent));
    // DestroyWindow on the parent sends WM_DESTROY top-down and WM_NCDESTROY bottom-up: the child
    // is finished completely before the parent's WM_NCDESTROY.
    std::vector<std::pair<std::wstring, UINT>> expected = {{L"parent", WM_DESTROY},
                                                           {L"child", WM_DESTROY},
                                                           {L"child", WM_NCDESTROY},
                                                           {L"parent", WM_NCDESTROY}};
    EXPECT_EQ(log, expected);
    EXPECT_FALSE(IsWindow(parent));
    EXPECT_FALSE(IsWindow(child));
}

TEST(MessagingWindows, CreationFailures) {
    EXPECT_NE(registerClass(L"MessagingTwiceRegistered", DefWindowProcW), 0);
    SetLastError(0);
    EXPECT_EQ(registerClass(L"MessagingTwiceRegistered", DefWindowProcW),
              0); // a second registration fails, the first stays usable
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
    // The lower-case name still finds the class, so class lookup ignores case.
    HWND w = CreateWindowExW(0, L"messagingtwiceregistered", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                             nullptr, nullptr, nullptr);
    EXPECT_TRUE(IsWindow(w));
    DestroyWindow(w);

    EXPECT_EQ(
        CreateWindowExW(0, L"NoSuchClass", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr),
        nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));

    // Makes the createWindow call that follows fail with the given error.
    CompatWin32_FailNextCreateWindow(1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(createWindow(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));

    bool destroyed = false;
    // A WM_CREATE answer of -1 makes creation fail, yet the half-made window still receives
    // WM_NCDESTROY.
    EXPECT_EQ(createWindow([&](HWND h, UINT m, WPARAM wp, LPARAM l) -> LRESULT {
                  if (m == WM_CREATE)
                      return -1;
                  if (m == WM_NCDESTROY)
                      destroyed = true;
                  return DefWindowProcW(h, m, wp, l);
              }),
              nullptr);
    EXPECT_TRUE(destroyed);

    HWND mine = createWindow(nullptr);
    std::thread([&] {
        SetLastError(0);
        // DestroyWindow from a thread other than the window's creator fails with
        // ERROR_ACCESS_DENIED.
        EXPECT_FALSE(DestroyWindow(mine)); // only its own thread may
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }).join();
    EXPECT_TRUE(DestroyWindow(mine));
}

TEST(MessagingWindows, FindWindowByClassAndTitle) {
    registerClass(L"MessagingFindChild", DefWindowProcW);
    HWND top = createWindow(nullptr, L"Find Me Top");
    HWND hidden = createWindow(nullptr, L"Find Me Hidden", HWND_MESSAGE);
    HWND other = createWindow(nullptr, L"first child", top, WS_CHILD);
    HWND c1 = createWindow(nullptr, L"second", top, WS_CHILD, L"MessagingFindChild");
    HWND c2 = createWindow(nullptr, L"third", top, WS_CHILD, L"MessagingFindChild");

    // Handles are 32-bit values, as stored sign-extended by programs that share them.
    for (HWND h : {top, hidden, c1})
        EXPECT_EQ(reinterpret_cast<uintptr_t>(h),
                  static_cast<uintptr_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)) &
                                         0x7FFFFFFF));
    // The title is matched regardless of case.
    EXPECT_EQ(FindWindowW(testClass(), L"find me top"), top);
    EXPECT_EQ(FindWindowW(nullptr, L"Find Me Hidden"),
              nullptr); // message-only windows are not top-level
    // Message-only windows are found only by searching under HWND_MESSAGE, and `top` is not among
    // them.
    EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, nullptr, L"Find Me Hidden"), hidden);
    EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, L"MessagingTestWindow", L"Find Me Top"),
              nullptr);
    // Children are searched in creation order; the second argument resumes the search after that
    // child, and null matches any class or title.
    EXPECT_EQ(FindWindowExW(top, nullptr, L"MessagingFindChild", nullptr), c1);
    EXPECT_EQ(FindWindowExW(top, c1, L"MessagingFindChild", nullptr), c2);
    EXPECT_EQ(FindWindowExW(top, c2, L"MessagingFindChild", nullptr), nullptr);
    EXPECT_EQ(FindWindowExW(top, nullptr, nullptr, nullptr), other);

    wchar_t text[64];
    // Returns the character count without the terminator: "Find Me Top" has 11.
    EXPECT_EQ(GetWindowTextW(top, text, 64), 11);
    EXPECT_STREQ(text, L"Find Me Top");
    ASSERT_TRUE(SetWindowTextW(top, L"Renamed"));
    EXPECT_EQ(FindWindowW(nullptr, L"Renamed"), top);
    EXPECT_EQ(GetWindowTextLengthW(top), 7);
    DWORD pid = 0;
    EXPECT_EQ(GetWindowThreadProcessId(hidden, &pid), GetCurrentThreadId());
    EXPECT_EQ(pid, GetCurrentProcessId());
    // Destroying `top` also destroys `other`, `c1` and `c2`.
    DestroyWindow(top);
    DestroyWindow(hidden);
    EXPECT_EQ(FindWindowW(nullptr, L"Renamed"), nullptr);
}

// What EnumChildWindows visits, in order, as the callback saw it.
struct ChildWalk {
    // The windows the callback was given, in the order it received them.
    std::vector<HWND> seen;
    // The callback returns FALSE on this window to stop the walk, after recording it.
    HWND stopAt = nullptr;
    // Destroyed on the first callback, before that window is recorded.
    HWND destroyOnFirst = nullptr;
};

BOOL CALLBACK recordChild(HWND child, LPARAM parameter) {
    auto* walk = reinterpret_cast<ChildWalk*>(parameter);
    if (walk->seen.empty() && walk->destroyOnFirst)
        DestroyWindow(walk->destroyOnFirst);
    walk->seen.push_back(child);
    // TRUE continues the walk; FALSE on `stopAt` ends it.
    return child != walk->stopAt;
}

TEST(MessagingWindows, EnumChildWindowsVisitsEveryDescendantDepthFirst) {
    // Tree: top has children a and b; a has a1, a1 has a1x; b has b1.
    HWND top = createWindow(nullptr, L"Enum Top");
    HWND a = createWindow(nullptr, L"a", top, WS_CHILD);
    HWND a1 = createWindow(nullptr, L"a1", a, WS_CHILD);
    HWND a1x = createWindow(nullptr, L"a1x", a1, WS_CHILD);
    HWND b = createWindow(nullptr, L"b", top, WS_CHILD);
    HWND b1 = createWindow(nullptr, L"b1", b, WS_CHILD);

    ChildWalk all;
    EXPECT_TRUE(EnumChildWindows(top, recordChild, reinterpret_cast<LPARAM>(&all)));
    EXPECT_EQ(all.seen, (std::vector<HWND>{a, a1, a1x, b, b1}));

    ChildWalk stopped;
    stopped.stopAt = a1;
    // The walk stops after a1, yet EnumChildWindows still returns TRUE.
    EXPECT_TRUE(EnumChildWindows(top, recordChild, reinterpret_cast<LPARAM>(&stopped)));
    EXPECT_EQ(stopped.seen, (std::vector<HWND>{a, a1}));

    ChildWalk below;
    EXPECT_TRUE(EnumChildWindows(b1, recordChild, reinterpret_cast<LPARAM>(&below)));
    EXPECT_TRUE(below.seen.empty());

    // A window destroyed before its turn is passed over.
    ChildWalk destroying;
    destroying.destroyOnFirst = b;
    EXPECT_TRUE(EnumChildWindows(top, recordChild, reinterpret_cast<LPARAM>(&destroying)));
    // `b` is destroyed while `a` is being visited, so neither `b` nor `b1` is visited.
    EXPECT_EQ(destroying.seen, (std::vector<HWND>{a, a1, a1x}));

    SetLastError(0);
    EXPECT_FALSE(EnumChildWindows(nullptr, recordChild, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(EnumChildWindows(top, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Destroying `top` also takes its remaining children, leaving a stale handle for the last
    // check.
    DestroyWindow(top);
    SetLastError(0);
    EXPECT_FALSE(EnumChildWindows(top, recordChild, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST(MessagingWindows, SimulatedStateChanges) {
    HWND w = createWindow(nullptr, L"state");
    COMPAT_WINDOW_STATE s;
    ASSERT_TRUE(CompatWin32_GetWindowState(w, &s));
    EXPECT_FALSE(s.visible);
    // ShowWindow answers whether the window was visible before the call: here it was not, so the
    // result is FALSE.
    EXPECT_FALSE(ShowWindow(w, SW_SHOWMINIMIZED)); // answers the earlier visibility
    EXPECT_TRUE(IsIconic(w));
    EXPECT_TRUE(ShowWindow(w, SW_SHOW));
    EXPECT_TRUE(IsIconic(w)); // showing does not restore
    ShowWindow(w, SW_RESTORE);
    EXPECT_FALSE(IsIconic(w));
    EXPECT_TRUE(IsWindowVisible(w));
    EXPECT_TRUE(SetForegroundWindow(w));
    EXPECT_EQ(GetForegroundWindow(), w);
    EXPECT_TRUE(BringWindowToTop(w));
    SetFocus(w);
    EXPECT_EQ(GetFocus(), w);
    ASSERT_TRUE(CompatWin32_GetWindowState(w, &s));
    // Three ShowWindow calls were made: SW_SHOWMINIMIZED, SW_SHOW and SW_RESTORE.
    EXPECT_EQ(s.showCount, 3u);
    EXPECT_EQ(s.lastShowCommand, SW_RESTORE);
    EXPECT_EQ(s.foregroundCount, 1u);
    EXPECT_EQ(s.bringToTopCount, 1u);
    EXPECT_EQ(s.focusCount, 1u);
    // A target thread id of 0 makes the attach fail.
    EXPECT_FALSE(AttachThreadInput(GetCurrentThreadId(), 0, TRUE));
    DestroyWindow(w);
    // Destroying the foreground window clears the foreground.
    EXPECT_EQ(GetForegroundWindow(), nullptr);
    EXPECT_FALSE(ShowWindow(w, SW_SHOW));
}

} // namespace
