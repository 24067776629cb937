#include <fennic/person/PersonTimer.h>

#include <FennicLogControl.h>

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using fennic::person::PersonTimer;
using people_test::eventually;

class Recorder : public fennic::person::PersonTimerCallback {
public:
    void onTimer(PersonTimer* timer) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            timers.push_back(timer);
        }
        ++calls;
        const int call = calls;
        if (slowCall == call)
            std::this_thread::sleep_for(slowTime);
        ++returned;
    }
    int slowCall = 0;
    std::chrono::milliseconds slowTime{0};
    std::atomic<int> calls{0}, returned{0};
    std::mutex lock;
    std::vector<PersonTimer*> timers;
};

TEST(PersonTimerTest, ConstructorAndIsActiveAreFramedByDebugLines) {
    fenniclogger::setLevel("fennic.person", FennicLogLevel_Debug);
    fenniclogger::FennicLogCapture capture;
    Recorder recorder;
    {
        PersonTimer timer(&recorder, 100, false, "framed");
        EXPECT_FALSE(timer.isActive());
    }
    fenniclogger::reconfigure();
    // Both lines of a frame name the line the frame is declared on: one line
    // per operation.
    std::set<int> frameLines;
    for (const char* function :
         {"fennic::person::PersonTimer::PersonTimer", "fennic::person::PersonTimer::isActive"}) {
        std::vector<std::string> texts;
        std::set<int> lines;
        for (const auto& line : capture.lines())
            if (line.function == function) {
                texts.push_back(line.text.substr(line.text.find(')') + 2));
                lines.insert(line.line);
            }
        EXPECT_EQ(texts, (std::vector<std::string>{"framed - Enter", "framed - Exit"})) << function;
        EXPECT_EQ(lines.size(), 1u) << function;
        frameLines.insert(lines.begin(), lines.end());
    }
    EXPECT_EQ(frameLines.size(), 2u);
}

TEST(PersonTimerTest, RepeatingTimerCallsBackOnItsThreadUntilStopped) {
    Recorder recorder;
    PersonTimer timer(&recorder, 100, true, "repeat");
    EXPECT_FALSE(timer.isActive());
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(recorder.calls, 0); // not running before restart
    timer.restart(0);
    EXPECT_TRUE(timer.isActive());
    ASSERT_TRUE(eventually([&] { return recorder.calls >= 3; }));
    EXPECT_EQ(recorder.timers.front(), &timer);

    timer.stop();
    EXPECT_FALSE(timer.isActive());
    const int calls = recorder.calls;
    std::this_thread::sleep_for(250ms);
    EXPECT_LE(recorder.calls, calls + 1); // at most one wake-up already given
    const int stopped = recorder.calls;
    timer.restart(0);
    EXPECT_TRUE(eventually([&] { return recorder.calls >= stopped + 2; }));
}

TEST(PersonTimerTest, OneShotCallsBackOnceAndNotAfterRestart) {
    Recorder recorder;
    PersonTimer timer(&recorder, 100, false, "once");
    timer.restart(0);
    ASSERT_TRUE(eventually([&] { return recorder.calls == 1; }));
    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(recorder.calls, 1);
    timer.restart(100); // its thread has ended: no further call
    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(recorder.calls, 1);
}

TEST(PersonTimerTest, ShortRepeatingTimersKeepTicking) {
    Recorder fast, other;
    PersonTimer fifty(&fast, 50, true, "fifty");
    PersonTimer slow(&other, 200, true, "other");
    fifty.restart(0);
    slow.restart(0);
    EXPECT_TRUE(eventually([&] { return fast.calls >= 4 && other.calls >= 2; }));
}

TEST(PersonTimerTest, SlowCallbackSkipsTicksInsteadOfPilingUp) {
    // A second timer on the same tick counts the ticks that pass.
    Recorder ticks;
    PersonTimer counter(&ticks, 100, true, "counter");
    class Slow : public fennic::person::PersonTimerCallback {
    public:
        explicit Slow(Recorder& ticks) : ticks_(ticks) {}
        void onTimer(PersonTimer*) override {
            if (++calls == 1) {
                // Six ticks at which this timer was due pass during this call.
                const int start = ticks_.calls;
                eventually([&] { return ticks_.calls >= start + 6; });
                slowDone = ticks_.calls.load();
            }
        }
        Recorder& ticks_;
        std::atomic<int> calls{0}, slowDone{-1};
    } slow(ticks);
    PersonTimer timer(&slow, 100, true, "slow");
    counter.restart(0);
    timer.restart(0);
    ASSERT_TRUE(eventually([&] { return slow.slowDone >= 0; }));
    ASSERT_TRUE(eventually([&] { return ticks.calls >= slow.slowDone + 2; }));
    timer.stop();
    counter.stop();
    // Missed ticks are lost, not run back to back once the slow call returns.
    EXPECT_GE(slow.calls, 2);
    EXPECT_LE(slow.calls, 4);
}

TEST(PersonTimerTest, DestroyingWaitsForRunningCallback) {
    Recorder recorder;
    recorder.slowCall = 1;
    recorder.slowTime = 200ms;
    auto timer = std::make_unique<PersonTimer>(&recorder, 100, true, "destroyed");
    timer->restart(0);
    ASSERT_TRUE(eventually([&] { return recorder.calls == 1; }));
    timer.reset();
    EXPECT_EQ(recorder.returned, 1);
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(recorder.calls, 1);
}

TEST(PersonTimerTest, ReplaceMakesAStartedTimerWithTheNewPeriod) {
    Recorder recorder;
    PersonTimer* slot = new PersonTimer(&recorder, 60000, true, "replaced");
    slot->restart(0);
    PersonTimer* old = slot;
    fennic::person::replacePersonTimer(&slot, 100);
    EXPECT_NE(slot, old);
    EXPECT_EQ(slot->getName(), "replaced");
    EXPECT_TRUE(slot->isRepeating());
    EXPECT_TRUE(slot->isActive());
    EXPECT_TRUE(eventually([&] { return recorder.calls >= 2; }));
    delete slot;

    PersonTimer* empty = nullptr;
    fennic::person::replacePersonTimer(&empty, 100);
    EXPECT_EQ(empty, nullptr);
}

} // namespace
