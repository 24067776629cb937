/*
 * Checks fennic::Timer from outside: the settings it refuses, one-shot and repeating runs, that a
 * slow handler never overlaps itself, that killTimer waits for a running handler and is final,
 * that a waiting kill holds up neither other timers nor a handler that sets another timer, and
 * that destroying a still-set timer ends the process. CountingTimer counts handler entries, exits
 * and overlap. GatedTimer holds its handler at a Gate until the test opens it. Killer runs
 * killTimer on a thread of its own, so a test can see whether it is still waiting.
 */
#include <fennic/Timer.h>

#include "TestSupport.h"

#include <FennicLogControl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using people_test::eventually;
using people_test::Gate;

// Counts entries (runs), exits (finished) and the handlers running at once (inside), keeping in
// most the highest overlap seen; a nonzero handlerTime makes each run sleep that long so later
// firings fall due while it runs.
class CountingTimer : public fennic::Timer {
public:
    // Killing here, before the base destructor runs, keeps a set timer from reaching that
    // destructor still set, which the death test shows ends the process.
    ~CountingTimer() override { killTimer(); }
    void onTimeout() override {
        // inside is raised on entry and lowered on exit, so it exceeds 1 only if two handlers
        // overlap; most keeps the largest value seen, and the skip test expects it to stay 1.
        const int now = ++inside;
        most = std::max(most.load(), now);
        ++runs;
        if (handlerTime.count())
            std::this_thread::sleep_for(handlerTime);
        --inside;
        ++finished;
    }
    std::chrono::milliseconds handlerTime{0};
    std::atomic<int> runs{0}, finished{0}, inside{0}, most{0};
};

// A timer whose handler waits at a gate, then runs `then`.
class GatedTimer : public fennic::Timer {
public:
    ~GatedTimer() override { killTimer(); }
    void onTimeout() override {
        // Counted before the gate, so a test can tell that the handler is inside and blocked; then
        // runs only after the gate opens, and finished counts only after it returns.
        ++entered;
        gate.pass();
        if (then)
            then();
        ++finished;
    }
    Gate gate;
    std::function<void()> then;
    std::atomic<int> entered{0}, finished{0};
};

// killTimer of a timer, run on a thread of its own.
class Killer {
public:
    // done_ is declared before thread_, so it is constructed before the thread that stores to it
    // starts.
    explicit Killer(fennic::Timer& timer)
        : thread_([this, &timer] {
              timer.killTimer();
              done_ = true;
          }) {
        std::this_thread::sleep_for(50ms); // the kill gets under way
    }
    bool done() const { return done_; }
    // Waits for the kill to return. One that never returns has wedged the
    // timer lock for good, so the program ends here.
    void join() {
        // The wait is bounded by eventually; a thread stuck in killTimer cannot be joined, and
        // destroying a joinable std::thread would call std::terminate, so the failure is flushed
        // and the process exits with status 1.
        if (!eventually([&] { return done_.load(); })) {
            ADD_FAILURE() << "killTimer never returned: deadlocked with the running handler";
            std::fflush(stdout);
            std::_Exit(1);
        }
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST(TimerTest, RefusedSettings) {
    CountingTimer timer;
    fenniclogger::FennicLogCapture log;
    // A zero period is refused and logged once.
    EXPECT_EQ(timer.setTimer(0), -1);
    EXPECT_EQ(log.find(": invalid period 0 ms").size(), 1u);

    EXPECT_EQ(timer.setTimer(60000, false), 0);
    // A second setTimer on a timer that is already set is refused, and the one-minute one-shot
    // stays in force.
    EXPECT_EQ(timer.setTimer(10), -1);
    EXPECT_EQ(log.find(") already set").size(), 1u);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(timer.runs, 0); // the first schedule (a minute) stays in force
}

// After the first run finishes, 100 ms more bring no second run from a one-shot.
TEST(TimerTest, OneShotRunsOnce) {
    CountingTimer timer;
    ASSERT_EQ(timer.setTimer(20, false), 0);
    ASSERT_TRUE(eventually([&] { return timer.finished == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(timer.runs, 1);
}

// A 5 ms repeating timer runs at least three times; once killTimer returns the run count is
// frozen.
TEST(TimerTest, RepeatingTimerRunsUntilKilled) {
    CountingTimer timer;
    ASSERT_EQ(timer.setTimer(5), 0);
    ASSERT_TRUE(eventually([&] { return timer.finished >= 3; }));
    timer.killTimer();
    const int runs = timer.runs;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(timer.runs, runs);
}

// A 5 ms period with a 60 ms handler makes firings fall due during a run; they are logged as
// skipped rather than started alongside it, so most stays 1.
TEST(TimerTest, SlowHandlerSkipsFiringsInsteadOfOverlapping) {
    CountingTimer timer;
    timer.handlerTime = 60ms;
    fenniclogger::FennicLogCapture log;
    ASSERT_EQ(timer.setTimer(5), 0);
    ASSERT_TRUE(eventually([&] { return timer.finished >= 3; }));
    timer.killTimer();
    EXPECT_EQ(timer.most, 1);
    EXPECT_TRUE(log.contains(" skipped (failed to acquire reference)"));
}

// The kill comes while the 150 ms handler sleeps; when it returns, that handler has finished and
// none is inside, so the kill waited for it.
TEST(TimerTest, KillWaitsForRunningHandler) {
    CountingTimer timer;
    timer.handlerTime = 150ms;
    ASSERT_EQ(timer.setTimer(5, false), 0);
    ASSERT_TRUE(eventually([&] { return timer.runs == 1; }));
    timer.killTimer();
    EXPECT_EQ(timer.finished, 1);
    EXPECT_EQ(timer.inside, 0);
}

// Kill is final both for a set timer and for one never set: later settings are refused, the first
// refusal is logged once, and neither timer runs.
TEST(TimerTest, AKilledTimerCannotBeSetAgain) {
    CountingTimer timer;
    ASSERT_EQ(timer.setTimer(60000), 0);
    timer.killTimer();
    fenniclogger::FennicLogCapture log;
    EXPECT_EQ(timer.setTimer(5), -1);
    EXPECT_EQ(log.find(": killed, cannot be set again").size(), 1u);
    CountingTimer never; // killed before it was ever set
    never.killTimer();
    EXPECT_EQ(never.setTimer(5, false), -1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(timer.runs + never.runs, 0);
}

// While slow's kill waits on its gated handler, other still completes three more runs; only
// opening the gate lets the kill return.
TEST(TimerTest, OtherTimersKeepFiringWhileAKillWaitsForAHandler) {
    GatedTimer slow;
    CountingTimer other;
    ASSERT_EQ(slow.setTimer(5, false), 0);
    ASSERT_EQ(other.setTimer(5), 0);
    ASSERT_TRUE(eventually([&] { return slow.entered == 1; }));
    Killer killer(slow); // waits for the handler
    const int before = other.finished;
    EXPECT_TRUE(eventually([&] { return other.finished >= before + 3; }));
    EXPECT_FALSE(killer.done());
    slow.gate.open();
    killer.join();
    EXPECT_EQ(slow.finished, 1);
}

// The gated handler sets another timer after its own kill has begun waiting; that call must
// succeed and the second timer must fire, and join ends the process if the two deadlock.
TEST(TimerTest, AHandlerMaySetAnotherTimerWhileItsOwnKillWaits) {
    GatedTimer first;
    CountingTimer second;
    std::atomic<int> setResult{1};
    first.then = [&] { setResult = second.setTimer(5, false); };
    ASSERT_EQ(first.setTimer(5, false), 0);
    ASSERT_TRUE(eventually([&] { return first.entered == 1; }));
    Killer killer(first); // waits for the handler, which then sets another timer
    first.gate.open();
    killer.join();
    EXPECT_EQ(setResult, 0);
    EXPECT_TRUE(eventually([&] { return second.finished == 1; }));
}

// Killing a timer that was never set only marks it; a second kill is accepted and nothing runs.
TEST(TimerTest, KillingAnUnsetTimerOnlyMarksIt) {
    CountingTimer timer;
    timer.killTimer();
    timer.killTimer();
    EXPECT_EQ(timer.runs, 0);
}

TEST(TimerDeathTest, DestroyingASetTimerEndsTheProcess) {
    // The threadsafe style makes the death child re-run the test binary, as suited to a process
    // that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Forgetful never calls killTimer, so its set timer reaches the base destructor; the child
    // only has to die, with any message.
    class Forgetful : public fennic::Timer {
    public:
        void onTimeout() override {}
    };
    EXPECT_DEATH(
        {
            Forgetful timer;
            timer.setTimer(60000);
        },
        "");
}

} // namespace
