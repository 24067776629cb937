// Main-thread dispatch, named pools and the thread helper.
#include <pellumutils/ThreadHelper.h>
#include <torvicoreutils/ThreadUtils.h>
#include <torvicoreutils/WindowsMessageQueueHelper.h>

#include <win32_testing.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

using TorviCoreUtils::WindowsMessageQueueHelper;
using namespace std::chrono_literals;

namespace {

constexpr UINT kStop = WM_USER + 50;

// Pumps the calling thread's messages until `done` is set (by dispatched work).
void pumpUntil(const std::atomic<bool>& done) {
    MSG msg;
    while (!done) {
        if (GetMessageW(&msg, nullptr, 0, 0) <= 0)
            break;
        DispatchMessageW(&msg);
    }
}

TEST(CoreUtilsDispatch, QueuedWorkRunsOnTheMainThreadInOrder) {
    std::vector<int> order; // touched on the main thread only
    std::atomic<bool> done{false};
    DWORD main = GetCurrentThreadId();
    std::atomic<int> wrongThread{0};
    auto step = [&](int n) {
        return [&, n] {
            if (GetCurrentThreadId() != main)
                ++wrongThread;
            order.push_back(n);
        };
    };
    // Work handed over before initialize waits for it.
    WindowsMessageQueueHelper::runOnMainThread(step(1));
    WindowsMessageQueueHelper::initialize();
    std::thread worker([&] {
        WindowsMessageQueueHelper::dispatchForExecution(boost::function<void()>(step(2)));
        WindowsMessageQueueHelper::dispatchForExecutionTr1(step(3));
        WindowsMessageQueueHelper::runOnMainThread([&] {
            // Runs after the current message: not nested inside this one.
            WindowsMessageQueueHelper::dispatchForExecutionTr1([&] { done = true; });
            order.push_back(4);
        });
    });
    pumpUntil(done);
    worker.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(wrongThread.load(), 0);
}

TEST(CoreUtilsDispatch, BlockingDispatchIsServedWhileTheMainThreadWaitsInASend) {
    WindowsMessageQueueHelper::initialize();
    DWORD main = GetCurrentThreadId();
    std::atomic<DWORD> ranOn{0};
    // A dispatcher thread with a window, as the Lync bridge has: its procedure
    // needs the main thread while the main thread waits for it.
    std::promise<HWND> made;
    std::thread dispatcher([&] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            if (m == WM_USER + 1) {
                auto* ran = reinterpret_cast<std::atomic<DWORD>*>(l);
                WindowsMessageQueueHelper::dispatchForExecution_blockUntilExecutedTr1(
                    [ran] { *ran = GetCurrentThreadId(); });
                return ran->load() ? 1 : 0;
            }
            if (m == kStop)
                PostQuitMessage(0);
            return DefWindowProcW(h, m, w, l);
        };
        wc.lpszClassName = L"CoreUtilsTestDispatcher";
        RegisterClassExW(&wc);
        made.set_value(CreateWindowExW(0, L"CoreUtilsTestDispatcher", L"", 0, 0, 0, 0, 0,
                                       HWND_MESSAGE, nullptr, nullptr, nullptr));
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0)
            DispatchMessageW(&msg);
    });
    HWND window = made.get_future().get();
    EXPECT_EQ(SendMessageW(window, WM_USER + 1, 0, reinterpret_cast<LPARAM>(&ranOn)), 1);
    EXPECT_EQ(ranOn.load(), main);
    PostMessageW(window, kStop, 0, 0);
    dispatcher.join();
}

TEST(CoreUtilsDispatch, BlockingDispatchRunsInlineOnTheMainThreadAndPassesExceptions) {
    WindowsMessageQueueHelper::initialize();
    bool ran = false;
    WindowsMessageQueueHelper::dispatchForExecution_blockUntilExecutedTr1([&] { ran = true; });
    EXPECT_TRUE(ran);

    std::atomic<bool> done{false};
    std::thread worker([&] {
        EXPECT_THROW(WindowsMessageQueueHelper::dispatchForExecution_blockUntilExecutedTr1(
                         [] { throw std::runtime_error("failed on the main thread"); }),
                     std::runtime_error);
        WindowsMessageQueueHelper::runOnMainThread([&] { done = true; });
    });
    pumpUntil(done);
    worker.join();
}

TEST(CoreUtilsThreads, PoolsAndNewThreadsRunTheFunctionElsewhere) {
    DWORD me = GetCurrentThreadId();
    std::promise<DWORD> pooled, fresh;
    TorviCoreUtils::ThreadUtils::runInThreadPool([&] { pooled.set_value(GetCurrentThreadId()); },
                                                 "Click2Call");
    auto started = pellumutils::ThreadHelper::executeOnNewThread(
        [&] { fresh.set_value(GetCurrentThreadId()); }, true);
    EXPECT_TRUE(started.first->isDetached());
    started = {}; // dropping the pair leaves a detached thread running
    auto p = pooled.get_future();
    auto f = fresh.get_future();
    ASSERT_EQ(p.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_NE(p.get(), me);
    EXPECT_NE(f.get(), me);

    std::atomic<int> count{0};
    auto joined = pellumutils::ThreadHelper::executeOnNewThread([&] { ++count; }, false);
    joined.first->join();
    EXPECT_EQ(count.load(), 1);
}

// The process's exit while pool functions run and one waits in the queue.
struct PoolExitRun {
    std::atomic<int> started{0}, finished{0};
    std::atomic<bool> queuedRan{false}, lateRan{false}, lateReleased{false};
    std::promise<void> firstStarted, gate;
    std::shared_future<void> opened = gate.get_future().share();
};

// Opens the gate when the function holding it is let go of.
struct GateOpener {
    explicit GateOpener(PoolExitRun* run) : run(run) {}
    ~GateOpener() { run->gate.set_value(); }
    PoolExitRun* run;
};

struct Released {
    explicit Released(std::atomic<bool>* flag) : flag(flag) {}
    ~Released() { *flag = true; }
    std::atomic<bool>* flag;
};

WIN32_TEST_CHILD(exitWhilePoolWorkRuns) {
    auto* run = new PoolExitRun; // the functions may outlive the static objects
    // Made before the pool, so destroyed after its exit handler ran: by then
    // every function that started has finished, the queued one never ran, and
    // one given now is let go of without running.
    static struct Witness {
        PoolExitRun* run;
        ~Witness() {
            if (run->finished != run->started)
                _exit(3);
            if (run->queuedRan)
                _exit(4);
            TorviCoreUtils::ThreadUtils::runInThreadPool(
                [run = run, released = std::make_shared<Released>(&run->lateReleased)] {
                    (void)released;
                    run->lateRan = true;
                },
                "ExitTest");
            if (run->lateRan || !run->lateReleased)
                _exit(5);
        }
    } witness{run};
    // A pool runs four functions at a time: these four wait at the gate, so
    // the fifth can only wait in the queue behind them.
    for (int i = 0; i < 4; ++i) {
        TorviCoreUtils::ThreadUtils::runInThreadPool(
            [run] {
                if (run->started++ == 0)
                    run->firstStarted.set_value();
                run->opened.wait();
                ++run->finished;
            },
            "ExitTest");
    }
    TorviCoreUtils::ThreadUtils::runInThreadPool(
        [run, opener = std::make_shared<GateOpener>(run)] {
            (void)opener;
            run->queuedRan = true;
        },
        "ExitTest");
    run->firstStarted.get_future().wait();
    std::exit(0); // exit handlers and static destructors run
}

TEST(CoreUtilsThreads, TheProcessExitDropsQueuedPoolWorkAndWaitsForTheRunningWork) {
    auto child = win32testing::spawnChild("exitWhilePoolWorkRuns");
    EXPECT_EQ(child.wait(), 0);
}

} // namespace
