// The audio ring buffer: headroom placement, strided access, levels, the
// blocking read in virtual time, and rings without storage.
#include "engine_log_capture.h"

#include "audio_ringbuffer.h"
#include "engine_gst.h"

#include <gst/check/gsttestclock.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <numeric>
#include <sstream>
#include <thread>
#include <vector>

namespace {

std::vector<float> Ramp(int n, float first) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// A started 48 kHz float ring.
void Start(AudioRingbuffer& ring) {
    ring.EnableRead();
    ring.EnableWrite();
}

} // namespace

TEST(AudioRingbuffer, HeadroomPlacement) {
    InitEngineGst();
    // Too little written: the writer is moved ahead, so the first read is
    // the headroom's silence.
    AudioRingbuffer capture(nullptr, nullptr);
    ASSERT_TRUE(capture.Configure(48000, 2000, 20, 4, 1, 0));
    EXPECT_EQ(capture.size(), 384000);
    EXPECT_EQ(capture.read_pos(), 0u);
    EXPECT_EQ(capture.write_pos(), 3840u);
    Start(capture);
    const std::vector<float> block = Ramp(480, 1.0f);
    ASSERT_TRUE(capture.Write(block.data(), 1920, 4));
    std::vector<float> out(960, -1.0f);
    ASSERT_TRUE(capture.Read(out.data(), 3840, 4));
    EXPECT_EQ(out, std::vector<float>(960, 0.0f));
    ASSERT_TRUE(capture.Read(out.data(), 1920, 4));
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 480), block);

    // Enough written: the capture reader is moved back behind the writer.
    for (int i = 0; i < 10; i++)
        ASSERT_TRUE(capture.Write(block.data(), 1920, 4));
    const uint64_t wp = capture.write_pos();
    capture.SetHeadroom(5.0f);
    EXPECT_EQ(capture.write_pos(), wp);
    EXPECT_EQ(capture.read_pos(), wp - 960);
    EXPECT_FLOAT_EQ(capture.GetLevel(), 5.0f);

    // The playout writer always moves ahead of the reader.
    AudioRingbuffer playout(nullptr, nullptr);
    ASSERT_TRUE(playout.Configure(48000, 2000, 40, 4, 0, 0));
    EXPECT_EQ(playout.write_pos(), 7680u);
    Start(playout);
    ASSERT_TRUE(playout.Read(out.data(), 1920, 4));
    playout.SetHeadroom(10.0f);
    EXPECT_EQ(playout.read_pos(), 1920u);
    EXPECT_EQ(playout.write_pos(), 1920u + 1920u);
    // A negative headroom counts as none.
    playout.SetHeadroom(-3.0f);
    EXPECT_EQ(playout.write_pos(), playout.read_pos());
}

TEST(AudioRingbuffer, ReconfiguringWithTheSameSettingsClearsDataAndKeepsTheEstimate) {
    ClockPtr clock = TestClock();
    EngineLogCapture log;
    AudioRingbuffer ring(clock.get(), nullptr);
    ASSERT_TRUE(ring.Configure(48000, 2000, 0, 4, 1, 0));
    Start(ring);
    const std::vector<float> block = Ramp(480, 1.0f);
    for (int i = 0; i < 30; i++) {
        gst_test_clock_advance_time(GST_TEST_CLOCK(clock.get()), 10 * GST_MSECOND);
        ASSERT_TRUE(ring.Write(block.data(), 1920, 4));
    }
    double rate = 0, offset = 0;
    ASSERT_TRUE(ring.GetRateCoeffs(&rate, &offset));

    ASSERT_TRUE(ring.Configure(48000, 2000, 0, 4, 1, 0));
    EXPECT_TRUE(log.Logged(AUDIO_LOG_INFO, "Attempted to reconfigure ringbuffer with the same "
                                           "settings. Resetting the buffer.."));
    EXPECT_EQ(ring.write_pos(), 0u);
    double rate2 = 0, offset2 = 0;
    ASSERT_TRUE(ring.GetRateCoeffs(&rate2, &offset2));
    EXPECT_EQ(rate2, rate);
    // The old data is gone.
    ring.SetHeadroom(10.0f);
    std::vector<float> out(480, -1.0f);
    ASSERT_TRUE(ring.Read(out.data(), 1920, 4));
    EXPECT_EQ(out, std::vector<float>(480, 0.0f));

    // Other settings start the estimate afresh.
    ASSERT_TRUE(ring.Configure(44100, 2000, 0, 4, 1, 0));
    EXPECT_FALSE(ring.GetRateCoeffs(&rate2, &offset2));
}

TEST(AudioRingbuffer, StridedWriteAndReadKeepTheFirstChannel) {
    InitEngineGst();
    AudioRingbuffer ring(nullptr, nullptr);
    ASSERT_TRUE(ring.Configure(48000, 2000, 0, 4, 1, 0));
    Start(ring);
    std::vector<float> pairs(240);
    for (int i = 0; i < 120; i++) {
        pairs[2 * i] = static_cast<float>(i + 1);
        pairs[2 * i + 1] = -1000.0f;
    }
    ASSERT_TRUE(ring.Write(pairs.data(), 960, 8));
    EXPECT_EQ(ring.write_pos(), 480u); // 120 samples of 4 bytes

    // Read into every third float of a 3-channel block: the others stay.
    std::vector<float> out(360, 7.0f);
    ASSERT_TRUE(ring.Read(out.data(), 1440, 12));
    for (int i = 0; i < 120; i++) {
        ASSERT_EQ(out[3 * i], static_cast<float>(i + 1)) << i;
        ASSERT_EQ(out[3 * i + 1], 7.0f);
        ASSERT_EQ(out[3 * i + 2], 7.0f);
    }
    // What was read is zeroed: reading it again (after moving back) yields
    // silence.
    ring.Reset();
    std::vector<float> again(120, -1.0f);
    ASSERT_TRUE(ring.Read(again.data(), 480, 4));
    EXPECT_EQ(again, std::vector<float>(120, 0.0f));
}

TEST(AudioRingbuffer, DataWrapsAtTheEndOfTheStorage) {
    InitEngineGst();
    AudioRingbuffer ring(nullptr, nullptr);
    // 8000 Hz, 50 ms, int16: 800 bytes (400 samples).
    ASSERT_TRUE(ring.Configure(8000, 50, 0, 2, 0, 0));
    ASSERT_EQ(ring.size(), 800);
    Start(ring);
    std::vector<int16_t> in(300), out(300);
    for (int round = 0; round < 5; round++) {
        for (int i = 0; i < 300; i++)
            in[i] = static_cast<int16_t>(round * 300 + i);
        ASSERT_TRUE(ring.Write(in.data(), 600, 2));
        ASSERT_TRUE(ring.Read(out.data(), 600, 2));
        ASSERT_EQ(out, in) << "round " << round;
    }
}

TEST(AudioRingbuffer, LevelIsInMillisecondsOfWholeSamplesPerMs) {
    InitEngineGst();
    AudioRingbuffer capture(nullptr, nullptr);
    ASSERT_TRUE(capture.Configure(44100, 2000, 0, 4, 1, 0));
    Start(capture);
    std::vector<float> block(441 + 100, 0.5f);
    ASSERT_TRUE(capture.Write(block.data(), static_cast<int>(block.size() * 4), 4));
    ASSERT_TRUE(capture.Read(block.data(), 400, 4));
    // 1764 bytes left = 441 samples, at 44 samples per ms.
    EXPECT_NEAR(capture.GetLevel(), 441.0 / 44.0, 1e-5);
    // Reading ahead of the writer: zeros, and a negative level.
    std::vector<float> out(441 + 441);
    ASSERT_TRUE(capture.Read(out.data(), static_cast<int>(out.size() * 4), 4));
    EXPECT_EQ(std::vector<float>(out.begin() + 441, out.end()), std::vector<float>(441, 0.0f));
    EXPECT_NEAR(capture.GetLevel(), -441.0 / 44.0, 1e-5);

    // The playout level is the fill before the last write.
    AudioRingbuffer playout(nullptr, nullptr);
    ASSERT_TRUE(playout.Configure(48000, 2000, 30, 4, 0, 0));
    Start(playout);
    ASSERT_TRUE(playout.Write(block.data(), 1920, 4));
    EXPECT_FLOAT_EQ(playout.GetLevel(), 30.0f);
}

TEST(AudioRingbuffer, RingsWithoutStorageDropWritesAndReadSilence) {
    InitEngineGst();
    EngineLogCapture log;
    struct Case {
        const char* what;
        int rate, length_ms, sample_bytes;
    } cases[] = {
        {"never configured", 0, 0, 0},     {"no sample size", 48000, 2000, 0},
        {"no length", 48000, 0, 4},        {"no rate", 0, 2000, 4},
        {"too large", 192000, 3000000, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AudioRingbuffer ring(nullptr, nullptr);
        if (c.rate != 0 || c.length_ms != 0 || c.sample_bytes != 0) {
            EXPECT_FALSE(ring.Configure(c.rate, c.length_ms, 20, c.sample_bytes, 1, 1));
        }
        Start(ring);
        const std::vector<float> block = Ramp(480, 1.0f);
        EXPECT_FALSE(ring.Write(block.data(), 1920, 4));
        std::vector<float> out(480, -1.0f);
        EXPECT_FALSE(ring.Read(out.data(), 1920, 4));
        EXPECT_EQ(out, std::vector<float>(480, 0.0f));
        EXPECT_EQ(ring.GetLevel(), 0.0f);
        ring.SetHeadroom(20.0f);
        double rate = 0, offset = 0;
        EXPECT_FALSE(ring.GetRateCoeffs(&rate, &offset));
    }
    EXPECT_TRUE(log.Logged(AUDIO_LOG_FAILURE, "Ringbuffer allocation failed!"));

    // A configured ring that has not been started refuses both sides and
    // leaves the caller's block alone.
    AudioRingbuffer ring(nullptr, nullptr);
    ASSERT_TRUE(ring.Configure(48000, 2000, 0, 4, 1, 1));
    std::vector<float> out(480, -1.0f);
    EXPECT_FALSE(ring.Write(out.data(), 1920, 4));
    EXPECT_FALSE(ring.Read(out.data(), 1920, 4));
    EXPECT_EQ(out, std::vector<float>(480, -1.0f));
}

// The blocking read waits on the pipeline clock: a test clock that only
// moves when told to makes every wake-up an event of the test.
class BlockingRead : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ring_.Configure(48000, 2000, 0, 4, 1, 1));
        Start(ring_);
    }
    GstTestClock* test_clock() { return GST_TEST_CLOCK(clock_.get()); }
    std::future<bool> ReadAsync() {
        return std::async(std::launch::async, [this] { return ring_.Read(out_.data(), 1920, 4); });
    }

    ClockPtr clock_ = TestClock();
    AudioRingbuffer ring_{clock_.get(), nullptr};
    std::vector<float> out_ = std::vector<float>(480, -1.0f);
};

TEST_F(BlockingRead, TimesOutAfterOneSecondOfTheClock) {
    EngineLogCapture log;
    const GstClockTime start = gst_clock_get_time(clock_.get());
    std::future<bool> read = ReadAsync();
    // The reader's only wait is its time-out: releasing it is the second.
    gst_test_clock_wait_for_next_pending_id(test_clock(), nullptr);
    ASSERT_TRUE(gst_test_clock_crank(test_clock()));
    EXPECT_FALSE(read.get());
    EXPECT_EQ(gst_clock_get_time(clock_.get()) - start, GST_SECOND);
    EXPECT_TRUE(log.Logged(AUDIO_LOG_FAILURE, "[CAPTURE] AudioRingbuffer::Read - returning due "
                                              "to timeout."));
    EXPECT_TRUE(log.Logged(AUDIO_LOG_INFO, "waited 0:00:01.000000000 for data"));
    EXPECT_EQ(out_, std::vector<float>(480, -1.0f));
    EXPECT_EQ(ring_.read_pos(), 0u);
}

TEST_F(BlockingRead, DisablingWritingEndsTheWaitAtOnce) {
    const GstClockTime start = gst_clock_get_time(clock_.get());
    std::future<bool> read = ReadAsync();
    gst_test_clock_wait_for_next_pending_id(test_clock(), nullptr);
    ring_.DisableWrite();
    // The reader goes on with what there is: zeros.
    EXPECT_TRUE(read.get());
    EXPECT_EQ(out_, std::vector<float>(480, 0.0f));
    EXPECT_EQ(gst_clock_get_time(clock_.get()), start);
    // Without a writer, reads no longer wait.
    EXPECT_TRUE(ring_.Read(out_.data(), 1920, 4));
}

TEST_F(BlockingRead, DisablingReadingEndsTheWaitWithNothingRead) {
    const GstClockTime start = gst_clock_get_time(clock_.get());
    std::future<bool> read = ReadAsync();
    gst_test_clock_wait_for_next_pending_id(test_clock(), nullptr);
    ring_.DisableRead();
    EXPECT_FALSE(read.get());
    EXPECT_EQ(out_, std::vector<float>(480, -1.0f));
    EXPECT_EQ(ring_.read_pos(), 0u);
    EXPECT_EQ(gst_clock_get_time(clock_.get()), start);
}

TEST_F(BlockingRead, WriterWakesTheReaderOnceEnoughIsWritten) {
    const GstClockTime start = gst_clock_get_time(clock_.get());
    std::future<bool> read = ReadAsync();
    const std::vector<float> block = Ramp(480, 1.0f);
    // Half a block wakes the reader, which waits again for the rest.
    gst_test_clock_wait_for_next_pending_id(test_clock(), nullptr);
    ASSERT_TRUE(ring_.Write(block.data(), 960, 4));
    gst_test_clock_wait_for_next_pending_id(test_clock(), nullptr);
    ASSERT_TRUE(ring_.Write(block.data() + 240, 960, 4));
    EXPECT_TRUE(read.get());
    EXPECT_EQ(out_, block);
    EXPECT_EQ(gst_clock_get_time(clock_.get()), start);
}

TEST(AudioRingbuffer, DebugFileLogsEveryPositionChange) {
    InitEngineGst();
    char dir[] = "/tmp/ringbuffer-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string name = std::string(dir) + "/ring";
    {
        AudioRingbuffer ring(nullptr, name.c_str());
        ASSERT_TRUE(ring.Configure(48000, 2000, 10, 4, 0, 0));
        Start(ring);
        std::vector<float> block(480);
        ASSERT_TRUE(ring.Write(block.data(), 1920, 4));
        ASSERT_TRUE(ring.Read(block.data(), 1920, 4));
    }
    std::ifstream in(name + ".txt");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "Configure,\tsr: 48000,\tl: 2000,\thr: 10,\tss: 4,\tt: 0,\tp: 0\n"
                          "Head,\ts: 0,\trp: 0,\twp: 480,\th: 480,\tt: 0\n"
                          "W,\ts: 480,\trp: 0,\twp: 480,\th: 480,\tt: 0\n"
                          "R,\ts: 480,\trp: 0,\twp: 960,\th: 960,\tt: 0\n");
    std::remove((name + ".txt").c_str());
    std::remove(dir);
}
