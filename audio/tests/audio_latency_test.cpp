// ruvoaudiomark and ruvoaudiodetect: the mark's sample layout and logging,
// decoding on rising flanks only, exactly 16 pulses, counting without a log
// file, and marks measured around a low-pass and a pipeline.
#include "gst_test_env.h"
#include "timing_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int kBlock = 480; // 10 ms at 48 kHz

Harness MakeAudio(const char* factory, const std::string& logfile = "") {
    const std::string caps = RawCaps("F32", 48000, 1);
    Harness h = MakeHarness(factory, caps, caps);
    if (!logfile.empty())
        g_object_set(h->element, "logfile", logfile.c_str(), nullptr);
    return h;
}

// Buffer `index` of a stream of 10 ms buffers through the element.
std::vector<float> Through(GstHarness* h, const std::vector<float>& in, int index) {
    GstBuffer* buf = BufferOf(in);
    GST_BUFFER_PTS(buf) = static_cast<GstClockTime>(index) * 10 * GST_MSECOND;
    EXPECT_EQ(gst_harness_push(h, buf), GST_FLOW_OK);
    GstBuffer* out = gst_harness_pull(h);
    std::vector<float> v = SamplesOf<float>(out);
    gst_buffer_unref(out);
    return v;
}

// An ideal mark: 16 flat pulses of 3 samples starting at `first`, `step`
// apart, +1 for a set bit (least significant first) and -1 for a clear one.
std::vector<float> IdealMark(int n, int first, int step, int value) {
    std::vector<float> v(n, 0.0f);
    for (int bit = 0; bit < 16; bit++) {
        for (int k = 0; k < 3; k++)
            v[first + bit * step + k] = (value >> bit) & 1 ? 1.0f : -1.0f;
    }
    return v;
}

// A three-tap low-pass, as a codec or a resampler would round the pulses
// off; `history` carries the last two samples across buffers.
std::vector<float> LowPass(const std::vector<float>& x, float history[2]) {
    std::vector<float> y(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        y[i] = 0.25f * history[0] + 0.5f * history[1] + 0.25f * x[i];
        history[0] = history[1];
        history[1] = x[i];
    }
    return y;
}
std::vector<float> LowPass(const std::vector<float>& x) {
    float history[2] = {0.0f, 0.0f};
    return LowPass(x, history);
}

// Smoothed pulses of the given signs, 12 samples apart from sample 20.
std::vector<float> SmoothPulses(const std::vector<float>& signs, int n = kBlock) {
    std::vector<float> v(n, 0.0f);
    for (size_t p = 0; p < signs.size(); p++) {
        for (int k = 0; k < 3; k++)
            v[20 + p * 12 + k] = signs[p];
    }
    return LowPass(v);
}

TEST(AudioMark, LayoutIsSampleExactAndEveryTwoHundredthBufferIsMarked) {
    const struct {
        int n;
        int first; // first sample of the first pulse
        int step;
    } sizes[] = {{480, 27, 12}, {960, 56, 24}, {100, 5, 2}, {16, 0, 0}};
    for (const auto& s : sizes) {
        ScratchDir dir;
        const std::string log = dir.File("mark.txt");
        Harness h = MakeAudio("ruvoaudiomark", log);
        const std::vector<float> input(s.n, 0.25f);
        for (int b = 0; b <= 400; b++) {
            const std::vector<float> out = Through(h.get(), input, b);
            if (b % 200 != 0) {
                ASSERT_EQ(out, input) << s.n << " buffer " << b;
                continue;
            }
            const int number = b / 200;
            EXPECT_EQ(out, IdealMark(s.n, s.first, s.step, number)) << s.n << " buffer " << b;
        }
        const std::vector<TimingLine> lines = ReadTimingLog(log);
        ASSERT_EQ(lines.size(), 3u) << s.n;
        for (int m = 0; m < 3; m++) {
            EXPECT_EQ(lines[m].first, m);
            EXPECT_EQ(lines[m].second, m * 200);
            EXPECT_EQ(lines[m].time_ms, static_cast<uint64_t>(m) * 2000);
        }
    }
}

TEST(AudioMark, TheMarkOfTenMillisecondsLeavesTheRestSilent) {
    ScratchDir dir;
    Harness h = MakeAudio("ruvoaudiomark", dir.File("mark.txt"));
    const std::vector<float> out = Through(h.get(), std::vector<float>(kBlock, 0.5f), 0);
    for (int i = 0; i < kBlock; i++) {
        if (i < 27 || i > 209)
            ASSERT_EQ(out[i], 0.0f) << i;
        else if ((i - 27) % 12 < 3)
            ASSERT_EQ(out[i], -1.0f) << i; // mark 0: every bit clear
        else
            ASSERT_EQ(out[i], 0.0f) << i;
    }
}

// Below 16 samples the pulses do not fit: such buffers stay as they are and
// are not logged, and the next full buffer at a multiple of 200 carries the
// mark instead.
TEST(AudioMark, ShortBuffersStayUnmarked) {
    for (int n : {0, 1, 15}) {
        ScratchDir dir;
        const std::string log = dir.File("mark.txt");
        Harness h = MakeAudio("ruvoaudiomark", log);
        const std::vector<float> input(n, 0.25f);
        EXPECT_EQ(Through(h.get(), input, 0), input) << n;
        EXPECT_TRUE(ReadTimingLog(log).empty()) << n;
        for (int b = 1; b < 200; b++)
            Through(h.get(), input, b);
        EXPECT_NE(Through(h.get(), std::vector<float>(kBlock, 0.25f), 200),
                  std::vector<float>(kBlock, 0.25f));
        const std::vector<TimingLine> lines = ReadTimingLog(log);
        ASSERT_EQ(lines.size(), 1u) << n;
        EXPECT_EQ(lines[0].first, 0);
        EXPECT_EQ(lines[0].second, 200);
    }
}

// Without a log file both elements only count buffers: the mark then lands
// on the next multiple of 200 after the file is opened.
TEST(AudioMarkAndDetect, WithoutALogFileBuffersOnlyCount) {
    ScratchDir dir;
    Harness mark = MakeAudio("ruvoaudiomark");
    Harness detect = MakeAudio("ruvoaudiodetect");
    const std::vector<float> input(kBlock, 0.25f);
    const std::vector<float> smooth = LowPass(IdealMark(kBlock, 27, 12, 0x1234));
    for (int b = 0; b < 200; b++) {
        ASSERT_EQ(Through(mark.get(), input, b), input) << b;
        ASSERT_EQ(Through(detect.get(), smooth, b), smooth) << b;
    }
    const std::string mark_log = dir.File("mark.txt");
    const std::string detect_log = dir.File("detect.txt");
    g_object_set(mark->element, "logfile", mark_log.c_str(), nullptr);
    g_object_set(detect->element, "logfile", detect_log.c_str(), nullptr);
    EXPECT_EQ(Through(mark.get(), input, 200), IdealMark(kBlock, 27, 12, 0));
    EXPECT_EQ(Through(detect.get(), smooth, 200), smooth);
    ASSERT_EQ(ReadTimingLog(mark_log).size(), 1u);
    EXPECT_EQ(ReadTimingLog(mark_log)[0].second, 200);
    ASSERT_EQ(ReadTimingLog(detect_log).size(), 1u);
    EXPECT_EQ(ReadTimingLog(detect_log)[0].first, 0x1234);
    EXPECT_EQ(ReadTimingLog(detect_log)[0].second, 200);
}

TEST(AudioDetect, DecodesSixteenRisingPulsesOnly) {
    std::vector<float> up(16, 1.0f);
    std::vector<float> down(16, -1.0f);
    std::vector<float> alternate;
    for (int i = 0; i < 16; i++)
        alternate.push_back(i % 2 == 0 ? 1.0f : -1.0f); // bits 0, 2, 4, ... set
    // The last pulse rises into the buffer's final sample.
    std::vector<float> at_end = SmoothPulses(down, kBlock);
    at_end.resize(20 + 15 * 12 + 3);
    std::vector<float> ramp_to_end(8, 0.0f);
    ramp_to_end.push_back(0.6f);
    ramp_to_end.push_back(0.9f);
    const struct {
        const char* name;
        std::vector<float> samples;
        int expected; // -1: no line
    } cases[] = {
        {"smoothed 0", LowPass(IdealMark(kBlock, 27, 12, 0)), 0},
        {"smoothed 1", LowPass(IdealMark(kBlock, 27, 12, 1)), 1},
        {"smoothed 0xa5c3", LowPass(IdealMark(kBlock, 27, 12, 0xa5c3)), 0xa5c3},
        {"all up", SmoothPulses(up), 65535},
        {"all down", SmoothPulses(down), 0},
        {"alternating", SmoothPulses(alternate), 0x5555},
        {"rising into the last sample", at_end, 0},
        {"flat-topped ideal mark", IdealMark(kBlock, 27, 12, 0xa5c3), -1},
        {"15 pulses", SmoothPulses(std::vector<float>(15, 1.0f)), -1},
        {"17 pulses", SmoothPulses(std::vector<float>(17, 1.0f)), -1},
        {"38 pulses", SmoothPulses(std::vector<float>(38, -1.0f)), -1},
        {"silence", std::vector<float>(kBlock, 0.0f), -1},
        {"empty buffer", {}, -1},
        {"one loud sample", {0.9f}, -1},
        {"rising at the end", ramp_to_end, -1},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        const std::string log = dir.File("detect.txt");
        Harness h = MakeAudio("ruvoaudiodetect", log);
        EXPECT_EQ(Through(h.get(), c.samples, 3), c.samples) << c.name;
        const std::vector<TimingLine> lines = ReadTimingLog(log);
        if (c.expected < 0) {
            EXPECT_TRUE(lines.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].first, c.expected) << c.name;
        EXPECT_EQ(lines[0].second, 0) << c.name;
        EXPECT_EQ(lines[0].time_ms, 30u) << c.name;
    }
}

// The running time is the element's clock time less its base time.
TEST(AudioMarkAndDetect, LogTheRunningTimeOfTheElementClock) {
    ScratchDir dir;
    const std::string mark_log = dir.File("mark.txt");
    const std::string detect_log = dir.File("detect.txt");
    Harness mark = MakeAudio("ruvoaudiomark", mark_log);
    Harness detect = MakeAudio("ruvoaudiodetect", detect_log);
    const GstClockTime base = gst_element_get_base_time(mark->element);
    ASSERT_TRUE(gst_harness_set_time(mark.get(), base + 1234 * GST_MSECOND + 999));
    const std::vector<float> marked = Through(mark.get(), std::vector<float>(kBlock, 0.0f), 0);
    ASSERT_TRUE(gst_harness_set_time(detect.get(), gst_element_get_base_time(detect->element) +
                                                       1240 * GST_MSECOND));
    Through(detect.get(), LowPass(marked), 0);
    ASSERT_EQ(ReadTimingLog(mark_log).size(), 1u);
    ASSERT_EQ(ReadTimingLog(detect_log).size(), 1u);
    EXPECT_EQ(ReadTimingLog(mark_log)[0].running_ms, 1234u);
    EXPECT_EQ(ReadTimingLog(detect_log)[0].running_ms, 1240u);
}

// A buffer without a timestamp, and an element without a clock, log
// GStreamer's "none" time in ms.
TEST(AudioMarkAndDetect, UnknownTimesAreLoggedAsNone) {
    ScratchDir dir;
    const std::string log = dir.File("mark.txt");
    Harness h = MakeAudio("ruvoaudiomark", log);
    gst_element_set_clock(h->element, nullptr);
    GstBuffer* buf = BufferOf(std::vector<float>(kBlock, 0.0f));
    ASSERT_EQ(gst_harness_push(h.get(), buf), GST_FLOW_OK);
    gst_buffer_unref(gst_harness_pull(h.get()));
    const std::vector<TimingLine> lines = ReadTimingLog(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].running_ms, kUnknownMs);
    EXPECT_EQ(lines[0].time_ms, kUnknownMs);
}

// Marks written into a stream, rounded off by a low-pass that runs across
// buffer boundaries, are read back in the same buffers with the same
// numbers.
TEST(AudioMarkAndDetect, MarkThroughALowPassIsReadBack) {
    ScratchDir dir;
    const std::string mark_log = dir.File("mark.txt");
    const std::string detect_log = dir.File("detect.txt");
    Harness mark = MakeAudio("ruvoaudiomark", mark_log);
    Harness detect = MakeAudio("ruvoaudiodetect", detect_log);
    float history[2] = {0.0f, 0.0f};
    std::vector<float> noise(kBlock);
    for (int b = 0; b <= 600; b++) {
        for (int i = 0; i < kBlock; i++)
            noise[i] = 0.01f * static_cast<float>((b * 31 + i * 17) % 21 - 10);
        const std::vector<float> marked = Through(mark.get(), noise, b);
        Through(detect.get(), LowPass(marked, history), b);
    }
    const std::vector<TimingLine> written = ReadTimingLog(mark_log);
    const std::vector<TimingLine> read = ReadTimingLog(detect_log);
    ASSERT_EQ(written.size(), 4u);
    ASSERT_EQ(read.size(), written.size());
    for (size_t m = 0; m < written.size(); m++) {
        EXPECT_EQ(read[m].first, written[m].first);
        EXPECT_EQ(read[m].second, written[m].second);
        EXPECT_EQ(read[m].time_ms, written[m].time_ms);
    }
}

// A pipeline from a test source through the mark, down to 16 kHz and back
// up with the plugin's converter, into the detector: each mark comes back
// in the buffer it was written into, and the latency between writing and
// reading it is measured from the two logs.
TEST(AudioMarkAndDetect, PipelineRoundTripIsMeasured) {
    ScratchDir dir;
    const std::string mark_log = dir.File("mark.txt");
    const std::string detect_log = dir.File("detect.txt");
    const char* f32 = "audio/x-raw,format=F32LE,rate=48000,channels=1";
    const ToolResult r = RunTool({"gst-launch-1.0",
                                  "-q",
                                  "audiotestsrc",
                                  "wave=silence",
                                  "samplesperbuffer=480",
                                  "num-buffers=601",
                                  "!",
                                  f32,
                                  "!",
                                  "ruvoaudiomark",
                                  "logfile=" + mark_log,
                                  "!",
                                  "ruvoaudioconvert",
                                  "!",
                                  "audio/x-raw,format=S16LE,rate=16000,channels=1",
                                  "!",
                                  "ruvoaudioconvert",
                                  "!",
                                  f32,
                                  "!",
                                  "ruvoaudiodetect",
                                  "logfile=" + detect_log,
                                  "!",
                                  "fakesink"});
    ASSERT_TRUE(r.exited_zero) << r.err;
    const std::vector<TimingLine> written = ReadTimingLog(mark_log);
    const std::vector<TimingLine> read = ReadTimingLog(detect_log);
    ASSERT_EQ(written.size(), 4u);
    ASSERT_EQ(read.size(), written.size());
    // The first buffer passes while the pipeline prerolls, before it has a
    // clock.
    EXPECT_EQ(written[0].running_ms, kUnknownMs);
    EXPECT_EQ(read[0].running_ms, kUnknownMs);
    for (size_t m = 0; m < written.size(); m++) {
        EXPECT_EQ(read[m].first, written[m].first);
        EXPECT_EQ(read[m].second, static_cast<int64_t>(m) * 200);
        EXPECT_EQ(read[m].time_ms, written[m].time_ms);
        if (m == 0)
            continue;
        ASSERT_GE(read[m].running_ms, written[m].running_ms) << m;
        const uint64_t latency = read[m].running_ms - written[m].running_ms;
        RecordProperty("mark" + std::to_string(m) + "_latency_ms", std::to_string(latency));
        printf("mark %zu: %" G_GUINT64_FORMAT " ms from mark to detector\n", m, latency);
    }
}

// The same round trip in virtual time, with a path that holds every buffer
// until the clock reaches its timestamp, 60 ms after it was marked (as a
// jitter buffer or a sound card would): the latency measured from the two
// logs is those 60 ms.
TEST(AudioMarkAndDetect, RoundTripLatencyIsMeasuredInVirtualTime) {
    ScratchDir dir;
    const std::string mark_log = dir.File("mark.txt");
    const std::string detect_log = dir.File("detect.txt");
    const std::string launch = "ruvoaudiomark logfile=" + mark_log +
                               " ! queue ! identity sync=true ! ruvoaudioconvert ! " +
                               RawCaps("S16", 16000, 1) +
                               " ! ruvoaudioconvert ! ruvoaudiodetect logfile=" + detect_log;
    InitGstForTests();
    Harness h(gst_harness_new_parse(launch.c_str()));
    ASSERT_NE(h, nullptr);
    const std::string caps = RawCaps("F32", 48000, 1);
    gst_harness_set_caps_str(h.get(), caps.c_str(), caps.c_str());
    ASSERT_TRUE(gst_harness_set_time(h.get(), 0));

    constexpr int kDelayBuffers = 6; // 60 ms
    constexpr int kBuffers = 201;
    auto push = [&](int i) {
        GstBuffer* buf = BufferOf(std::vector<float>(kBlock, 0.0f));
        GST_BUFFER_PTS(buf) = static_cast<GstClockTime>(i + kDelayBuffers) * 10 * GST_MSECOND;
        GST_BUFFER_DURATION(buf) = 10 * GST_MSECOND;
        ASSERT_EQ(gst_harness_push(h.get(), buf), GST_FLOW_OK);
    };
    for (int i = 0; i < kDelayBuffers; i++)
        push(i);
    for (int i = kDelayBuffers; i < kBuffers + kDelayBuffers; i++) {
        // Releases buffer i - 6 at its timestamp, which is 10 ms times i.
        ASSERT_TRUE(gst_harness_crank_single_clock_wait(h.get()));
        gst_buffer_unref(gst_harness_pull(h.get()));
        if (i < kBuffers)
            push(i);
    }

    const std::vector<TimingLine> written = ReadTimingLog(mark_log);
    const std::vector<TimingLine> read = ReadTimingLog(detect_log);
    ASSERT_EQ(written.size(), 2u);
    ASSERT_EQ(read.size(), 2u);
    for (size_t m = 0; m < 2; m++) {
        EXPECT_EQ(read[m].first, written[m].first);
        EXPECT_EQ(read[m].second, written[m].second);
        EXPECT_EQ(read[m].time_ms, written[m].time_ms);
        EXPECT_EQ(written[m].running_ms, m * 2000);
        EXPECT_EQ(read[m].running_ms - written[m].running_ms, 60u) << m;
    }
}

} // namespace
