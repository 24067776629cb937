// Timer queues: periodic and one-shot firing, overlapping callbacks of one
// timer, no pile-up of firings while every thread is busy, and deletion
// while a callback runs.
#include "../src/messaging_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Counts firings and lets a test hold callbacks until it releases them.
struct Probe {
    std::mutex mutex;
    std::condition_variable changed;
    int fired = 0;
    int running = 0;
    int maxRunning = 0;
    bool hold = false;
    bool ended = false;

    template <typename Pred> bool waitFor(Pred pred) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, pred);
    }
    void release() {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }

    static VOID CALLBACK callback(PVOID parameter, BOOLEAN fired) {
        auto* p = static_cast<Probe*>(parameter);
        std::unique_lock lock(p->mutex);
        EXPECT_TRUE(fired);
        ++p->fired;
        p->maxRunning = std::max(p->maxRunning, ++p->running);
        p->changed.notify_all();
        p->changed.wait(lock, [&] { return !p->hold; });
        --p->running;
        p->ended = true;
        p->changed.notify_all();
    }
};

TEST(MessagingTimerQueue, PeriodicAndOneShotTimersFire) {
    HANDLE queue = CreateTimerQueue();
    ASSERT_NE(queue, nullptr);
    Probe periodic, once;
    HANDLE t1 = nullptr, t2 = nullptr;
    ASSERT_TRUE(
        CreateTimerQueueTimer(&t1, queue, Probe::callback, &periodic, 0, 5, WT_EXECUTEDEFAULT));
    ASSERT_TRUE(CreateTimerQueueTimer(&t2, queue, Probe::callback, &once, 1, 0, WT_EXECUTEDEFAULT));
    EXPECT_TRUE(periodic.waitFor([&] { return periodic.fired >= 5; }));
    ASSERT_TRUE(DeleteTimerQueueTimer(queue, t1, INVALID_HANDLE_VALUE));
    int after;
    {
        std::lock_guard lock(periodic.mutex);
        after = periodic.fired;
    }
    std::this_thread::sleep_for(30ms);
    {
        std::lock_guard lock(periodic.mutex);
        EXPECT_EQ(periodic.fired, after); // nothing fires once deletion has returned
        EXPECT_EQ(once.fired, 1);
    }
    EXPECT_TRUE(DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE));
    SetLastError(0);
    EXPECT_FALSE(DeleteTimerQueueTimer(queue, t2, nullptr));
}

TEST(MessagingTimerQueue, FiringsOfOneTimerOverlapASlowCallback) {
    Probe slow;
    slow.hold = true;
    HANDLE timer = nullptr;
    ASSERT_TRUE(
        CreateTimerQueueTimer(&timer, nullptr, Probe::callback, &slow, 0, 2, WT_EXECUTEDEFAULT));
    EXPECT_TRUE(slow.waitFor([&] { return slow.running >= 2; }));
    slow.release();
    EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE));
    std::lock_guard lock(slow.mutex);
    EXPECT_GE(slow.maxRunning, 2);
    EXPECT_EQ(slow.running, 0);
}

TEST(MessagingTimerQueue, APeriodicTimerWaitsForAThreadAtMostOnce) {
    // Every callback thread is held by a firing of a fast periodic timer.
    HANDLE queue = CreateTimerQueue();
    Probe fast;
    fast.hold = true;
    HANDLE timer = nullptr;
    ASSERT_TRUE(
        CreateTimerQueueTimer(&timer, queue, Probe::callback, &fast, 0, 10, WT_EXECUTEDEFAULT));
    ASSERT_TRUE(fast.waitFor([&] { return fast.running == win32msg::kMaxTimerThreads; }));
    std::this_thread::sleep_for(500ms); // some fifty periods without a free thread

    // A one-shot timer due now queues behind whatever firings wait: when it
    // runs, it sees how many of them there were.
    struct Witness {
        Probe* fast;
        int firedBefore = -1;
        static VOID CALLBACK callback(PVOID parameter, BOOLEAN) {
            auto* w = static_cast<Witness*>(parameter);
            std::lock_guard lock(w->fast->mutex);
            w->firedBefore = w->fast->fired;
            w->fast->changed.notify_all();
        }
    } witness{&fast};
    HANDLE once = nullptr;
    ASSERT_TRUE(
        CreateTimerQueueTimer(&once, queue, Witness::callback, &witness, 0, 0, WT_EXECUTEONLYONCE));
    fast.release();
    ASSERT_TRUE(fast.waitFor([&] { return witness.firedBefore >= 0; }));
    {
        std::lock_guard lock(fast.mutex);
        // The held firings, the one pending, and the few fresh ones that free
        // threads may take while the witness starts (one a period).
        EXPECT_LE(witness.firedBefore, win32msg::kMaxTimerThreads + 6);
    }
    EXPECT_TRUE(DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE));
}

TEST(MessagingTimerQueue, DeletingWhileACallbackRuns) {
    HANDLE queue = CreateTimerQueue();
    Probe p;
    p.hold = true;
    HANDLE timer = nullptr;
    ASSERT_TRUE(CreateTimerQueueTimer(&timer, queue, Probe::callback, &p, 0, 0, WT_EXECUTEDEFAULT));
    ASSERT_TRUE(p.waitFor([&] { return p.running == 1; }));

    // Without a completion event the call returns at once.
    SetLastError(0);
    EXPECT_FALSE(DeleteTimerQueueTimer(queue, timer, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

    Probe q;
    q.hold = true;
    HANDLE waited = nullptr, signalled = nullptr;
    ASSERT_TRUE(
        CreateTimerQueueTimer(&waited, queue, Probe::callback, &q, 0, 0, WT_EXECUTEDEFAULT));
    ASSERT_TRUE(q.waitFor([&] { return q.running == 1; }));
    Probe r;
    r.hold = true;
    ASSERT_TRUE(
        CreateTimerQueueTimer(&signalled, queue, Probe::callback, &r, 0, 0, WT_EXECUTEDEFAULT));
    ASSERT_TRUE(r.waitFor([&] { return r.running == 1; }));

    // With an event, the event is set when the callback has ended.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(DeleteTimerQueueTimer(queue, signalled, event));
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    r.release();
    EXPECT_EQ(WaitForSingleObject(event, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(event);

    // With INVALID_HANDLE_VALUE it waits for the running callback.
    std::atomic<bool> returned{false};
    std::thread deleter([&] {
        EXPECT_TRUE(DeleteTimerQueueTimer(queue, waited, INVALID_HANDLE_VALUE));
        returned = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned.load());
    q.release();
    deleter.join();
    {
        std::lock_guard lock(q.mutex);
        EXPECT_TRUE(q.ended);
    }
    p.release();
    EXPECT_TRUE(DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE));
    std::lock_guard lock(p.mutex);
    EXPECT_TRUE(p.ended);
    EXPECT_EQ(p.fired, 1);
}

} // namespace
