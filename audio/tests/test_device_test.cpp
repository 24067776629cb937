// The test device and its endpoints, paced by a test clock that moves only
// when the test cranks it: each crank releases one worker wait.
#include "engine_log_capture.h"

#include "engine_gst.h"
#include "test_device.h"
#include "test_device_endpoint.h"

#include <gst/check/gsttestclock.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<float> Tone(int first, int n) {
    std::vector<float> v(n);
    for (int i = 0; i < n; i++)
        v[i] = static_cast<float>(std::sin((first + i) * 0.10471975511965977) * 0.699999988079071);
    return v;
}

class Endpoint : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ring_.Configure(48000, 2000, 0, 4, 1, 0));
        ring_.EnableRead();
        ring_.EnableWrite();
    }
    GstTestClock* test_clock() { return GST_TEST_CLOCK(clock_.get()); }
    // Releases the worker's pending wait and returns once it waits again,
    // i.e. once it has moved its block.
    void Tick() {
        ASSERT_TRUE(gst_test_clock_crank(test_clock()));
        gst_test_clock_wait_for_next_pending_id(test_clock(), nullptr);
    }
    std::vector<float> ReadBlock() {
        std::vector<float> v(480, -1.0f);
        EXPECT_TRUE(ring_.Read(v.data(), 1920, 4));
        return v;
    }

    ClockPtr clock_ = TestClock();
    AudioRingbuffer ring_{clock_.get(), nullptr};
};

TEST_F(Endpoint, MicrophoneTonesFromTheFirstWait) {
    TestDeviceEndpoint mic(TestDeviceEndpoint::kSource, &ring_);
    // A name that names no file: the tone.
    ASSERT_TRUE(mic.Open("/nonexistent/mic.raw"));
    const GstClockTime now = gst_clock_get_time(clock_.get());
    mic.Start(false);
    GstClockID first = nullptr;
    gst_test_clock_wait_for_next_pending_id(test_clock(), &first);
    EXPECT_EQ(gst_clock_id_get_time(first), now + 2);
    gst_clock_id_unref(first);
    Tick();
    EXPECT_EQ(ReadBlock(), Tone(0, 480));
    Tick();
    EXPECT_EQ(ReadBlock(), Tone(480, 480));
    mic.Stop();
    mic.Close();

    // Reopening starts the tone afresh.
    ASSERT_TRUE(mic.Open(""));
    mic.Start(false);
    gst_test_clock_wait_for_next_pending_id(test_clock(), nullptr);
    Tick();
    EXPECT_EQ(ReadBlock(), Tone(0, 480));
    mic.Stop();
}

TEST_F(Endpoint, MicrophonePlaysItsFileThenSilence) {
    char path[] = "/tmp/test-device-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* f = fdopen(fd, "wb");
    std::vector<float> samples(100);
    for (int i = 0; i < 100; i++)
        samples[i] = 0.01f * (i + 1);
    ASSERT_EQ(std::fwrite(samples.data(), 4, 100, f), 100u);
    std::fclose(f);

    TestDeviceEndpoint mic(TestDeviceEndpoint::kSource, &ring_);
    ASSERT_TRUE(mic.Open(path));
    mic.Start(false);
    gst_test_clock_wait_for_next_pending_id(test_clock(), nullptr);
    Tick();
    std::vector<float> expected(480, 0.0f);
    std::copy(samples.begin(), samples.end(), expected.begin());
    EXPECT_EQ(ReadBlock(), expected);
    Tick();
    EXPECT_EQ(ReadBlock(), std::vector<float>(480, 0.0f));
    mic.Stop();
    mic.Close();
    std::remove(path);
}

TEST_F(Endpoint, LoudspeakerDrainsOneBlockPerPeriod) {
    TestDeviceEndpoint speaker(TestDeviceEndpoint::kSink, &ring_);
    ASSERT_TRUE(speaker.Open(""));
    const GstClockTime now = gst_clock_get_time(clock_.get());
    speaker.Start(false);
    GstClockID first = nullptr;
    gst_test_clock_wait_for_next_pending_id(test_clock(), &first);
    EXPECT_EQ(gst_clock_id_get_time(first), now + 1);
    gst_clock_id_unref(first);
    Tick();
    EXPECT_EQ(ring_.read_pos(), 1920u);
    Tick();
    EXPECT_EQ(ring_.read_pos(), 3840u);
    EXPECT_EQ(gst_clock_get_time(clock_.get()), now + 1 + 10 * GST_MSECOND);
    speaker.Stop();
}

TEST_F(Endpoint, StopCancelsTheWaitAndFailingNameRefuses) {
    for (auto kind : {TestDeviceEndpoint::kSource, TestDeviceEndpoint::kSink}) {
        TestDeviceEndpoint e(kind, &ring_);
        EXPECT_FALSE(e.Open("please_return_false"));
        ASSERT_TRUE(e.Open(""));
        e.Start(false);
        // The worker waits for a time the clock never reaches: only the
        // cancelled wait lets Stop return.
        gst_test_clock_wait_for_next_pending_id(test_clock(), nullptr);
        gst_test_clock_crank(test_clock());
        gst_test_clock_wait_for_next_pending_id(test_clock(), nullptr);
        const GstClockTime before = gst_clock_get_time(clock_.get());
        e.Stop();
        EXPECT_EQ(gst_clock_get_time(clock_.get()), before);
        e.Close();
    }
    // Started without its worker, an endpoint moves nothing and stops.
    TestDeviceEndpoint idle(TestDeviceEndpoint::kSource, &ring_);
    ASSERT_TRUE(idle.Open(""));
    idle.Start(true);
    idle.Stop();
}

TEST(TestDevice, OpensAnyNameButTheFailingOne) {
    ClockPtr clock = TestClock();
    TestDevice d(48000, 10, clock.get());
    EXPECT_EQ(d.GetDefaultCaptureHeadroom(), 10.0f);
    char name[32];
    ASSERT_TRUE(d.GetDefaultCaptureDeviceName(name, sizeof name));
    EXPECT_STREQ(name, "cool_mic");
    ASSERT_TRUE(d.GetDefaultPlayoutDeviceName(name, 8));
    EXPECT_STREQ(name, "groovy_");
    int calls = 0;
    const auto count = [](const char*, bool, void* user) { ++*static_cast<int*>(user); };
    EXPECT_TRUE(d.EnumerateCaptureDevices(count, &calls));
    EXPECT_TRUE(d.EnumeratePlayoutDevices(count, &calls));
    EXPECT_EQ(calls, 0);

    EXPECT_FALSE(d.OpenCaptureDevice("please_return_false"));
    EXPECT_FALSE(d.OpenPlayoutDevice("please_return_false"));
    audio_error_record r;
    EXPECT_FALSE(d.TakeError(&r, true));
    EXPECT_TRUE(d.OpenCaptureDevice(""));
    EXPECT_TRUE(d.OpenPlayoutDevice("anything"));
    d.ClosePlayoutDevice();
    d.CloseCaptureDevice();
}

// The engine's view: 10 ms steps read from the capture path while the
// microphone's worker writes; the rings were configured at construction
// (capture waits for the writer behind 10 ms of headroom).
TEST(TestDevice, EngineReadsTheTone) {
    ClockPtr clock = TestClock();
    GstTestClock* tc = GST_TEST_CLOCK(clock.get());
    TestDevice d(48000, 10, clock.get());
    d.SetRateEstimation(false);
    ASSERT_TRUE(d.OpenCaptureDevice(""));
    ASSERT_TRUE(d.OpenPlayoutDevice(""));
    d.StartCapture();
    d.StartPlayout();
    // Both workers wait for their first block.
    gst_test_clock_wait_for_multiple_pending_ids(tc, 2, nullptr);
    std::vector<float> block(480);
    d.ReadCapture(block.data(), 480); // the headroom's silence
    EXPECT_EQ(block, std::vector<float>(480, 0.0f));
    d.WritePlayout(block.data(), 480);
    // Crank the loudspeaker (1 ns) and the microphone (2 ns).
    ASSERT_TRUE(gst_test_clock_crank(tc));
    ASSERT_TRUE(gst_test_clock_crank(tc));
    d.ReadCapture(block.data(), 480);
    EXPECT_EQ(block, Tone(0, 480));
    EXPECT_FLOAT_EQ(d.GetCaptureBufferLevel(), 0.0f);
    // A negative ring level is a delay of 0.
    d.SetCaptureHeadroom(0.0f);
    EXPECT_GE(d.GetCaptureDelay(), 0.0f);
    d.StopCapture();
    d.StopPlayout();
    d.CloseCaptureDevice();
    d.ClosePlayoutDevice();
}

TEST(TestDevice, WithoutAClockTheSystemClockPaces) {
    InitEngineGst();
    TestDevice d(48000, 10, nullptr);
    ASSERT_TRUE(d.OpenCaptureDevice(""));
    d.StartCapture();
    // The blocking read returns once the worker has written.
    std::vector<float> block(480);
    d.ReadCapture(block.data(), 480);
    d.ReadCapture(block.data(), 480);
    EXPECT_EQ(block, Tone(0, 480));
    d.StopCapture();
    d.CloseCaptureDevice();
}

} // namespace
