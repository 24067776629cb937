// The device clocks: stepped and free-running time, drift by ppm, frame
// arithmetic, waits that come due, cancelled waits, and the wait counter
// that stepped tests synchronise on.
#include <media/control.h>
#include <media/device_clock.h>
#include <win32/control.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

constexpr LONGLONG kMs = 1000000;

class DeviceClock : public ::testing::Test {
protected:
    void SetUp() override { CompatMedia_ResetDeviceClocks(TRUE); }
    void TearDown() override { CompatMedia_ResetDeviceClocks(FALSE); }
};

TEST_F(DeviceClock, SteppedTimeMovesOnlyWhenAdvancedAndDriftsByPpm) {
    EXPECT_EQ(CompatMedia_DeviceClockNanos(0), 0);
    ASSERT_TRUE(CompatMedia_SetDeviceClockPpm(1, 100.0));
    ASSERT_TRUE(CompatMedia_SetDeviceClockPpm(2, -250.0));
    EXPECT_FALSE(CompatMedia_SetDeviceClockPpm(COMPAT_DEVICE_CLOCK_COUNT, 1.0));

    CompatMedia_AdvanceDeviceClocks(1000 * kMs);
    EXPECT_EQ(CompatMedia_DeviceClockNanos(0), 1000 * kMs);
    EXPECT_EQ(CompatMedia_DeviceClockNanos(1), 1000 * kMs + 100000);
    EXPECT_EQ(CompatMedia_DeviceClockNanos(2), 1000 * kMs - 250000);
    EXPECT_EQ(CompatMedia_DeviceClockFrames(0, 48000), 48000u);
    EXPECT_EQ(CompatMedia_DeviceClockFrames(1, 48000), 48004u); // 1.0001 s
    EXPECT_EQ(CompatMedia_DeviceClockFrames(2, 44100), 44088u); // 0.99975 s

    // A ppm change keeps the time reached and drifts from there on.
    ASSERT_TRUE(CompatMedia_SetDeviceClockPpm(1, 0.0));
    CompatMedia_AdvanceDeviceClocks(1000 * kMs);
    EXPECT_EQ(CompatMedia_DeviceClockNanos(1), 2000 * kMs + 100000);

    // Free-running continues from the stepped time and never goes back.
    const LONGLONG stepped = CompatMedia_DeviceClockNanos(0);
    CompatMedia_SetDeviceClocksStepped(FALSE);
    const LONGLONG first = CompatMedia_DeviceClockNanos(0);
    EXPECT_GE(first, stepped);
    EXPECT_GE(CompatMedia_DeviceClockNanos(0), first);
}

TEST(DeviceClockFrames, FrameStartIsTheFirstNanosecondOfTheFrame) {
    struct Case {
        DWORD rate;
        ULONGLONG frame;
        LONGLONG start;
    } cases[] = {{48000, 0, 0},          {48000, 1, 20834}, {48000, 480, 10 * kMs},
                 {44100, 441, 10 * kMs}, {44100, 1, 22676}, {0, 7, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz frame " << c.frame);
        EXPECT_EQ(CompatMedia_DeviceClockFrameStart(c.rate, c.frame), c.start);
    }
}

TEST_F(DeviceClock, WaitReturnsWhenTheTimeComesAndCountsAsBlockedUntilThen) {
    HCOMPAT_CLOCK_WAITER waiter = CompatMedia_CreateDeviceClockWaiter();
    std::atomic<int> result{-1};
    std::thread device([&] { result = CompatMedia_WaitDeviceClock(waiter, 0, 20 * kMs); });

    ASSERT_TRUE(CompatMedia_WaitForDeviceClockWaits(1, 10000));
    CompatMedia_AdvanceDeviceClocks(10 * kMs);
    EXPECT_EQ(CompatMedia_DeviceClockWaits(), 1u); // not due yet
    CompatMedia_AdvanceDeviceClocks(10 * kMs);
    EXPECT_EQ(CompatMedia_DeviceClockWaits(), 0u); // due at once, before it wakes
    device.join();
    EXPECT_EQ(result, TRUE);

    // A wait for a time already passed returns at once.
    EXPECT_TRUE(CompatMedia_WaitDeviceClock(waiter, 0, 5 * kMs));
    CompatMedia_DestroyDeviceClockWaiter(waiter);
}

TEST_F(DeviceClock, CancelEndsTheWaitAndLaterOnesUntilResumed) {
    HCOMPAT_CLOCK_WAITER waiter = CompatMedia_CreateDeviceClockWaiter();
    std::atomic<int> result{-1};
    std::thread device([&] { result = CompatMedia_WaitDeviceClock(waiter, 3, 1000 * kMs); });
    ASSERT_TRUE(CompatMedia_WaitForDeviceClockWaits(1, 10000));
    CompatMedia_CancelDeviceClockWaiter(waiter);
    device.join();
    EXPECT_EQ(result, FALSE);
    EXPECT_FALSE(CompatMedia_WaitDeviceClock(waiter, 0, 1000 * kMs));

    CompatMedia_ResumeDeviceClockWaiter(waiter);
    CompatMedia_AdvanceDeviceClocks(1000 * kMs);
    EXPECT_TRUE(CompatMedia_WaitDeviceClock(waiter, 0, 1000 * kMs));
    CompatMedia_DestroyDeviceClockWaiter(waiter);
}

TEST_F(DeviceClock, FreeRunningWaitFollowsScaledTime) {
    const double scale = CompatWin32_TimeScale();
    CompatWin32_SetTimeScale(50);
    CompatMedia_SetDeviceClocksStepped(FALSE);
    ASSERT_TRUE(CompatMedia_SetDeviceClockPpm(0, 500.0));
    HCOMPAT_CLOCK_WAITER waiter = CompatMedia_CreateDeviceClockWaiter();
    const LONGLONG target = CompatMedia_DeviceClockNanos(0) + 200 * kMs;
    EXPECT_TRUE(CompatMedia_WaitDeviceClock(waiter, 0, target));
    EXPECT_GE(CompatMedia_DeviceClockNanos(0), target);
    CompatMedia_DestroyDeviceClockWaiter(waiter);
    CompatWin32_SetTimeScale(scale);
}

} // namespace
