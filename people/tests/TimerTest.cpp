#include <fennic/Timer.h>

#include "TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using people_test::eventually;
using testing::HasSubstr;

class CountingTimer : public fennic::Timer {
public:
    ~CountingTimer() override { killTimer(); }
    void onTimeout() override {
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

TEST(TimerTest, RefusedSettings) {
    CountingTimer timer;
    testing::internal::CaptureStderr();
    EXPECT_EQ(timer.setTimer(0), -1);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(": invalid period 0 ms\n"));

    EXPECT_EQ(timer.setTimer(60000, false), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(timer.setTimer(10), -1);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr(") already set\n"));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(timer.runs, 0); // the first schedule (a minute) stays in force
}

TEST(TimerTest, OneShotRunsOnce) {
    CountingTimer timer;
    ASSERT_EQ(timer.setTimer(20, false), 0);
    ASSERT_TRUE(eventually([&] { return timer.finished == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(timer.runs, 1);
}

TEST(TimerTest, RepeatingTimerRunsUntilKilled) {
    CountingTimer timer;
    ASSERT_EQ(timer.setTimer(5), 0);
    ASSERT_TRUE(eventually([&] { return timer.finished >= 3; }));
    timer.killTimer();
    const int runs = timer.runs;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(timer.runs, runs);
}

TEST(TimerTest, SlowHandlerSkipsFiringsInsteadOfOverlapping) {
    CountingTimer timer;
    timer.handlerTime = 60ms;
    testing::internal::CaptureStderr();
    ASSERT_EQ(timer.setTimer(5), 0);
    ASSERT_TRUE(eventually([&] { return timer.finished >= 3; }));
    timer.killTimer();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(timer.most, 1);
    EXPECT_THAT(errors, HasSubstr(" skipped (failed to acquire reference)\n"));
}

TEST(TimerTest, KillWaitsForRunningHandler) {
    CountingTimer timer;
    timer.handlerTime = 150ms;
    ASSERT_EQ(timer.setTimer(5, false), 0);
    ASSERT_TRUE(eventually([&] { return timer.runs == 1; }));
    timer.killTimer();
    EXPECT_EQ(timer.finished, 1);
    EXPECT_EQ(timer.inside, 0);
}

TEST(TimerTest, KillingAnUnsetTimerOnlyMarksIt) {
    CountingTimer timer;
    timer.killTimer();
    timer.killTimer();
    EXPECT_EQ(timer.runs, 0);
}

TEST(TimerDeathTest, DestroyingASetTimerEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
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
