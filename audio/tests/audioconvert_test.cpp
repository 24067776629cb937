// ruvoaudioconvert through GstHarness and pipelines: every rate ratio in
// both directions with format and channel changes on a 1 kHz sine, the
// filters against aliasing, pass-through on equal caps, input of any buffer
// size regrouped into 5 ms blocks with contiguous output times, the integer
// scaling at the ends of the range, buffers beyond the work areas, and the
// size arithmetic.
#include "gst_test_env.h"
#include "signal_measure.h"

#include <gst/base/gstbasetransform.h>
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Format {
    const char* sample; // "F32" or "S16"
    int rate;
    int channels;
    size_t frame_bytes() const { return (sample[0] == 'F' ? 4u : 2u) * channels; }
};

std::string Caps(const Format& f) {
    return RawCaps(f.sample, f.rate, f.channels);
}

// Interleaved samples (full scale 1) as a buffer of the format's samples.
GstBuffer* SampleBuffer(const Format& f, const std::vector<float>& samples) {
    if (f.sample[0] == 'F')
        return BufferOf(samples);
    std::vector<int16_t> ints;
    for (float v : samples)
        ints.push_back(static_cast<int16_t>(std::lround(v * 32767.0)));
    return BufferOf(ints);
}

// `ms` milliseconds of a stereo or mono signal whose channels are sines at
// `hz` with amplitudes `left` and `right`, starting at frame `first`.
GstBuffer* SineBuffer(const Format& f, double hz, int first, int ms, double left, double right) {
    const int frames = f.rate / 1000 * ms;
    std::vector<float> l = Sine(hz, f.rate, frames, left, first);
    std::vector<float> r = Sine(hz, f.rate, frames, right, first);
    std::vector<float> interleaved;
    for (int i = 0; i < frames; i++) {
        interleaved.push_back(f.channels == 2 ? l[i] : (l[i] + r[i]) * 0.5f);
        if (f.channels == 2)
            interleaved.push_back(r[i]);
    }
    return SampleBuffer(f, interleaved);
}

// Channel `c` of an output buffer as floats.
std::vector<float> Channel(const Format& f, GstBuffer* buf, int c) {
    std::vector<float> out;
    if (f.sample[0] == 'F') {
        std::vector<float> v = SamplesOf<float>(buf);
        for (size_t i = c; i < v.size(); i += f.channels)
            out.push_back(v[i]);
    } else {
        std::vector<int16_t> v = SamplesOf<int16_t>(buf);
        for (size_t i = c; i < v.size(); i += f.channels)
            out.push_back(v[i] / 32767.0f);
    }
    return out;
}

struct Conversion {
    Format in, out;
};

// Each rate ratio (1.5, 2, 3, 4, 6) at least once each way, both sample
// formats and channel counts on each side, and a same-rate conversion.
const Conversion kConversions[] = {
    {{"F32", 48000, 1}, {"S16", 16000, 1}}, {{"F32", 48000, 1}, {"S16", 8000, 2}},
    {{"F32", 32000, 2}, {"F32", 48000, 1}}, {{"S16", 8000, 1}, {"F32", 48000, 1}},
    {{"S16", 16000, 2}, {"S16", 32000, 2}}, {{"S16", 48000, 2}, {"F32", 32000, 1}},
    {{"S16", 32000, 1}, {"S16", 8000, 1}},  {{"S16", 16000, 1}, {"F32", 48000, 2}},
    {{"S16", 8000, 2}, {"S16", 32000, 1}},  {{"F32", 48000, 2}, {"S16", 48000, 1}},
};

TEST(AudioConvert, SineThroughEveryRatioFormatAndChannelCount) {
    for (const Conversion& c : kConversions) {
        const std::string name = Caps(c.in) + " -> " + Caps(c.out);
        Harness h = MakeHarness("ruvoaudioconvert", Caps(c.in), Caps(c.out));
        std::vector<float> left, right;
        const int buffers = 20;
        for (int b = 0; b < buffers; b++) {
            // Left and right differ; their mix is a sine of amplitude 0.5.
            GstBuffer* in = SineBuffer(c.in, 1000.0, b * c.in.rate / 100, 10, 0.6, 0.4);
            ASSERT_EQ(gst_harness_push(h.get(), in), GST_FLOW_OK) << name;
            GstBuffer* out = gst_harness_pull(h.get());
            ASSERT_NE(out, nullptr) << name;
            ASSERT_EQ(gst_buffer_get_size(out), c.out.frame_bytes() * c.out.rate / 100) << name;
            std::vector<float> l = Channel(c.out, out, 0);
            left.insert(left.end(), l.begin(), l.end());
            if (c.out.channels == 2) {
                std::vector<float> r = Channel(c.out, out, 1);
                right.insert(right.end(), r.begin(), r.end());
            }
            gst_buffer_unref(out);
        }
        if (c.out.channels == 2) {
            EXPECT_EQ(left, right) << name;
        }
        // Past the filters' start-up, the stream is one clean 1 kHz sine.
        const int skip = c.out.rate / 100;
        const ToneFit fit =
            FitTone(left.data() + skip, static_cast<int>(left.size()) - skip, 1000.0, c.out.rate);
        EXPECT_NEAR(fit.amplitude, 0.5, 0.01) << name;
        EXPECT_LT(fit.thd_n_db(), -60.0) << name;
    }
}

// Tones the output rate cannot carry are filtered out instead of folding
// back into the band.
TEST(AudioConvert, DownConversionRemovesWhatWouldAlias) {
    const struct {
        Format in, out;
        double hz;
    } cases[] = {
        {{"F32", 48000, 1}, {"S16", 8000, 1}, 7000.0},
        {{"F32", 48000, 1}, {"F32", 32000, 1}, 20000.0},
        {{"S16", 32000, 1}, {"S16", 16000, 1}, 11000.0},
        {{"S16", 16000, 2}, {"S16", 8000, 1}, 6000.0},
    };
    for (const auto& c : cases) {
        const std::string name = Caps(c.in) + " -> " + Caps(c.out);
        Harness h = MakeHarness("ruvoaudioconvert", Caps(c.in), Caps(c.out));
        std::vector<float> out;
        for (int b = 0; b < 20; b++) {
            ASSERT_EQ(gst_harness_push(h.get(),
                                       SineBuffer(c.in, c.hz, b * c.in.rate / 100, 10, 0.5, 0.5)),
                      GST_FLOW_OK);
            GstBuffer* buf = gst_harness_pull(h.get());
            std::vector<float> v = Channel(c.out, buf, 0);
            out.insert(out.end(), v.begin(), v.end());
            gst_buffer_unref(buf);
        }
        const int skip = c.out.rate / 100;
        EXPECT_LT(Db(Rms(out.data() + skip, static_cast<int>(out.size()) - skip) / (0.5 / M_SQRT2)),
                  -60.0)
            << name;
    }
}

// Equal caps on both sides pass the buffer itself on; when downstream leaves
// the choice open, the output keeps as much of the input's format as it can.
TEST(AudioConvert, NegotiationPrefersNoConversion) {
    const Format in{"S16", 16000, 2};
    const struct {
        std::string downstream;
        std::string expected;
        bool same_buffer;
    } cases[] = {
        {Caps(in), Caps(in), true},
        {"audio/x-raw", Caps(in), true},
        {"audio/x-raw, format=(string)F32LE", RawCaps("F32", 32000, 2), false},
        {"audio/x-raw, channels=(int)1", RawCaps("S16", 16000, 1), false},
    };
    for (const auto& c : cases) {
        Harness h = MakeHarness("ruvoaudioconvert", Caps(in), c.downstream);
        GstBuffer* buf = SineBuffer(in, 1000.0, 0, 10, 0.5, 0.5);
        gst_buffer_ref(buf);
        ASSERT_EQ(gst_harness_push(h.get(), buf), GST_FLOW_OK) << c.downstream;
        GstBuffer* out = gst_harness_pull(h.get());
        EXPECT_EQ(out == buf, c.same_buffer) << c.downstream;
        GstCaps* negotiated = gst_pad_get_current_caps(h->sinkpad);
        GstCaps* expected = gst_caps_from_string(c.expected.c_str());
        EXPECT_TRUE(gst_caps_is_equal(negotiated, expected))
            << c.downstream << ": " << gst_caps_to_string(negotiated);
        gst_caps_unref(expected);
        gst_caps_unref(negotiated);
        gst_buffer_unref(out);
        gst_buffer_unref(buf);
    }
}

// Output buffers as a stream: their samples (channel 0), and whether each
// buffer begins where the one before ended.
struct OutStream {
    std::vector<float> samples;
    GstClockTime first_pts = GST_CLOCK_TIME_NONE;
    GstClockTime end = GST_CLOCK_TIME_NONE;
    int buffers = 0;
    int joins = 0; // buffers that began exactly at the previous one's end
    bool durations_match_sizes = true;

    void Add(const Format& f, GstBuffer* buf) {
        const std::vector<float> v = Channel(f, buf, 0);
        samples.insert(samples.end(), v.begin(), v.end());
        const GstClockTime pts = GST_BUFFER_PTS(buf);
        const GstClockTime duration = GST_BUFFER_DURATION(buf);
        // Within a nanosecond of the samples' own duration.
        const GstClockTime own = gst_util_uint64_scale_int(v.size(), GST_SECOND, f.rate);
        if (!GST_CLOCK_TIME_IS_VALID(duration) || duration + 1 < own || duration > own + 1)
            durations_match_sizes = false;
        if (buffers == 0)
            first_pts = pts;
        else if (pts == end)
            joins++;
        end = pts + duration;
        buffers++;
    }
};

// Input of any buffer size (audiotestsrc's 1024 samples, odd sizes, a mix)
// is regrouped into the converter's 5 ms blocks: the output is the same
// signal as from 10 ms buffers, the rest that is not a whole block comes
// out at the end of the stream, and the output buffers' timestamps and
// durations join up without a gap from the first input timestamp on.
TEST(AudioConvert, AnyBufferSizeIsRegroupedIntoBlocks) {
    const Format in{"F32", 48000, 1};
    const Format out{"S16", 16000, 1};
    const int total = 48000 + 100; // not a whole number of blocks
    const GstClockTime start = 7 * GST_SECOND;
    const std::vector<float> signal = Sine(1000.0, 48000, total, 0.5);

    // The same signal in 10 ms buffers.
    std::vector<float> reference;
    {
        Harness h = MakeHarness("ruvoaudioconvert", Caps(in), Caps(out));
        for (int at = 0; at + 480 <= total; at += 480) {
            ASSERT_EQ(
                gst_harness_push(h.get(), BufferOf(std::vector<float>(signal.begin() + at,
                                                                      signal.begin() + at + 480))),
                GST_FLOW_OK);
            GstBuffer* buf = gst_harness_pull(h.get());
            const std::vector<float> v = Channel(out, buf, 0);
            reference.insert(reference.end(), v.begin(), v.end());
            gst_buffer_unref(buf);
        }
    }
    const struct {
        const char* what;
        std::vector<int> sizes; // repeated until the signal is used up
    } cases[] = {
        {"1024 samples", {1024}},
        {"333 samples", {333}},
        {"7 ms", {336}},
        {"a mix", {1, 479, 2000, 17, 240, 5000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DebugLogCapture log("ruvo_audioconvert", GST_LEVEL_WARNING);
        Harness h = MakeHarness("ruvoaudioconvert", Caps(in), Caps(out));
        OutStream stream;
        size_t k = 0;
        for (int at = 0; at < total; k++) {
            const int n = std::min(c.sizes[k % c.sizes.size()], total - at);
            GstBuffer* buf =
                BufferOf(std::vector<float>(signal.begin() + at, signal.begin() + at + n));
            GST_BUFFER_PTS(buf) = start + gst_util_uint64_scale_int(at, GST_SECOND, 48000);
            GST_BUFFER_DURATION(buf) = gst_util_uint64_scale_int(n, GST_SECOND, 48000);
            ASSERT_EQ(gst_harness_push(h.get(), buf), GST_FLOW_OK);
            while (GstBuffer* res = gst_harness_try_pull(h.get())) {
                stream.Add(out, res);
                gst_buffer_unref(res);
            }
            at += n;
        }
        ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_eos()));
        while (GstBuffer* res = gst_harness_try_pull(h.get())) {
            stream.Add(out, res);
            gst_buffer_unref(res);
        }
        ASSERT_EQ(stream.samples.size(), size_t(16000 + 33));
        EXPECT_EQ(std::vector<float>(stream.samples.begin(), stream.samples.begin() + 16000),
                  reference);
        EXPECT_EQ(stream.first_pts, start);
        EXPECT_EQ(stream.joins, stream.buffers - 1);
        EXPECT_TRUE(stream.durations_match_sizes);
        EXPECT_EQ(stream.end, start + gst_util_uint64_scale_int(16033, GST_SECOND, 16000));
        EXPECT_FALSE(log.Logged(GST_LEVEL_WARNING, ""));
    }
}

// Every buffer size, at every pair of rates: small buffers accumulate until
// a block is ready instead of being padded out one by one, so the stream
// keeps its length and its level, and the only DISCONT on the output is the
// first buffer's (the input's first buffer carries one, as a source's does).
TEST(AudioConvert, KeepsTimeAndLevelAtEveryBufferSize) {
    const int sizes[] = {1, 7, 50, 128, 160, 441, 480, 1024, 4800};
    const int rates[] = {8000, 16000, 32000, 48000};
    const GstClockTime start = 3 * GST_SECOND;
    const double amplitude = 0.5;
    for (int in_rate : rates) {
        // One second of a 1 kHz tone, whose period is whole samples at
        // every rate.
        const int total = in_rate;
        const std::vector<float> signal = Sine(1000.0, in_rate, total, amplitude);
        for (int out_rate : rates) {
            if (out_rate == in_rate)
                continue;
            // Float where the caps allow it, else 16 bits.
            const Format in{in_rate >= 32000 ? "F32" : "S16", in_rate, 1};
            const Format out{out_rate >= 32000 ? "F32" : "S16", out_rate, 1};
            for (int size : sizes) {
                SCOPED_TRACE(std::to_string(size) + " samples, " + std::to_string(in_rate) +
                             " -> " + std::to_string(out_rate) + " Hz");
                Harness h = MakeHarness("ruvoaudioconvert", Caps(in), Caps(out));
                for (int at = 0; at < total; at += size) {
                    const int n = std::min(size, total - at);
                    GstBuffer* buf = SampleBuffer(
                        in, std::vector<float>(signal.begin() + at, signal.begin() + at + n));
                    GST_BUFFER_PTS(buf) =
                        start + gst_util_uint64_scale_int(at, GST_SECOND, in_rate);
                    GST_BUFFER_DURATION(buf) = gst_util_uint64_scale_int(n, GST_SECOND, in_rate);
                    if (at == 0)
                        GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DISCONT);
                    ASSERT_EQ(gst_harness_push(h.get(), buf), GST_FLOW_OK);
                }
                ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_eos()));
                OutStream stream;
                int disconts_after_first = 0;
                while (GstBuffer* res = gst_harness_try_pull(h.get())) {
                    if (stream.buffers > 0 && GST_BUFFER_FLAG_IS_SET(res, GST_BUFFER_FLAG_DISCONT))
                        disconts_after_first++;
                    stream.Add(out, res);
                    gst_buffer_unref(res);
                }
                ASSERT_GT(stream.buffers, 0);
                const int block = out_rate / 1000 * 5;
                EXPECT_NEAR(static_cast<double>(stream.samples.size()), out_rate, block);
                EXPECT_EQ(stream.first_pts, start);
                EXPECT_NEAR(static_cast<double>(stream.end - start), GST_SECOND, 5.0 * GST_MSECOND);
                EXPECT_EQ(stream.joins, stream.buffers - 1);
                EXPECT_EQ(disconts_after_first, 0);
                // The level past the filters' start, over whole periods.
                const int period = out_rate / 1000;
                const int skip = out_rate / 100;
                const int count =
                    (static_cast<int>(stream.samples.size()) - skip) / period * period;
                ASSERT_GT(count, 0);
                EXPECT_NEAR(Db(Rms(stream.samples.data() + skip, count) / (amplitude / M_SQRT2)),
                            0.0, 0.1);
            }
        }
    }
}

// Only a break in the stream restarts it: a DISCONT flag, a timestamp more
// than a block off the time the samples before it reach, or a flush. The
// rest before the break goes out first (padded and cut back to its own
// length; a flush drops it) and the output starts again, flagged DISCONT,
// at the input's time. Timestamps that jitter within the tolerance, or
// none at all, leave the stream whole.
TEST(AudioConvert, OnlyABreakRestartsTheStream) {
    const Format in{"F32", 48000, 1};
    const Format out{"S16", 16000, 1};
    const int size = 50;            // about 1 ms
    const int total = 9600;         // 200 ms
    const int at_break = 97 * size; // not on a block's boundary
    const GstClockTime start = GST_SECOND;
    const std::vector<float> signal = Sine(1000.0, 48000, total, 0.5);
    enum class Break { kNone, kFlag, kLate, kEarly, kJitter, kUntimed, kFlush };
    const struct {
        const char* what;
        Break kind;
        size_t samples_out;
    } cases[] = {
        {"continuous", Break::kNone, 3200},
        {"a DISCONT flag", Break::kFlag, 4850 / 3 + 4750 / 3},
        {"20 ms late", Break::kLate, 4850 / 3 + 4750 / 3},
        {"20 ms early", Break::kEarly, 4850 / 3 + 4750 / 3},
        {"every other buffer 3 ms late", Break::kJitter, 3200},
        {"no timestamps", Break::kUntimed, 3200},
        {"a flush", Break::kFlush, 4800 / 3 + 4750 / 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h = MakeHarness("ruvoaudioconvert", Caps(in), Caps(out));
        GstClockTime break_pts = GST_CLOCK_TIME_NONE;
        for (int at = 0; at < total; at += size) {
            GstBuffer* buf =
                BufferOf(std::vector<float>(signal.begin() + at, signal.begin() + at + size));
            GstClockTime pts = start + gst_util_uint64_scale_int(at, GST_SECOND, 48000);
            if (at >= at_break && c.kind == Break::kLate)
                pts += 20 * GST_MSECOND;
            if (at >= at_break && c.kind == Break::kEarly)
                pts -= 20 * GST_MSECOND;
            if (c.kind == Break::kJitter && at / size % 2 == 1)
                pts += 3 * GST_MSECOND;
            if (at == 0 || (at == at_break && c.kind == Break::kFlag))
                GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DISCONT);
            if (at == at_break && c.kind == Break::kFlush) {
                ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_flush_start()));
                ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_flush_stop(FALSE)));
                GstSegment segment;
                gst_segment_init(&segment, GST_FORMAT_TIME);
                ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_segment(&segment)));
            }
            if (at == at_break)
                break_pts = pts;
            if (c.kind != Break::kUntimed)
                GST_BUFFER_PTS(buf) = pts;
            ASSERT_EQ(gst_harness_push(h.get(), buf), GST_FLOW_OK);
        }
        ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_eos()));
        OutStream stream;
        std::vector<GstClockTime> discont_pts;
        while (GstBuffer* res = gst_harness_try_pull(h.get())) {
            if (GST_BUFFER_FLAG_IS_SET(res, GST_BUFFER_FLAG_DISCONT))
                discont_pts.push_back(GST_BUFFER_PTS(res));
            stream.Add(out, res);
            gst_buffer_unref(res);
        }
        EXPECT_EQ(stream.samples.size(), c.samples_out);
        const bool restarts = c.samples_out != 3200;
        ASSERT_EQ(discont_pts.size(), restarts ? 2u : 1u);
        EXPECT_EQ(discont_pts[0], c.kind == Break::kUntimed ? GST_CLOCK_TIME_NONE : start);
        if (restarts) {
            EXPECT_EQ(discont_pts[1], break_pts);
        }
        if (c.kind != Break::kUntimed) {
            EXPECT_EQ(stream.joins, stream.buffers - (restarts ? 2 : 1));
        }
    }
}

// audiotestsrc with its default buffer size into the converter and a
// default sink, with and without a queue: the tone comes out whole (no
// silent stretches) with contiguous timestamps.
TEST(AudioConvert, AudioTestSrcThroughAPipeline) {
    InitGstForTests();
    const Format out{"S16", 16000, 1};
    const std::string head = "audiotestsrc num-buffers=40 freq=1000 ! "
                             "audio/x-raw,format=F32LE,rate=48000,channels=1 ! ";
    const std::string tail = "ruvoaudioconvert ! audio/x-raw,format=S16LE,rate=16000,channels=1 "
                             "! fakesink name=out";
    for (const std::string& pipeline : {head + tail, head + "queue ! " + tail}) {
        SCOPED_TRACE(pipeline);
        OutStream stream;
        std::mutex lock;
        const PipelineRun run = RunPipeline(pipeline, 60, [&](GstElement* p) {
            GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "out");
            GstPad* pad = gst_element_get_static_pad(sink, "sink");
            gst_pad_add_probe(
                pad, GST_PAD_PROBE_TYPE_BUFFER,
                [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                    auto* ctx = static_cast<std::pair<OutStream*, std::mutex*>*>(data);
                    std::lock_guard<std::mutex> guard(*ctx->second);
                    ctx->first->Add(Format{"S16", 16000, 1}, GST_PAD_PROBE_INFO_BUFFER(info));
                    return GST_PAD_PROBE_OK;
                },
                new std::pair<OutStream*, std::mutex*>(&stream, &lock),
                [](gpointer data) {
                    delete static_cast<std::pair<OutStream*, std::mutex*>*>(data);
                });
            gst_object_unref(pad);
            gst_object_unref(sink);
        });
        EXPECT_TRUE(run.eos);
        EXPECT_TRUE(run.errors.empty());
        std::lock_guard<std::mutex> guard(lock);
        // 40 x 1024 samples at 48 kHz, a third of it at 16 kHz.
        ASSERT_EQ(stream.samples.size(), size_t(40 * 1024 / 3));
        EXPECT_EQ(stream.first_pts, 0u);
        EXPECT_EQ(stream.joins, stream.buffers - 1);
        EXPECT_TRUE(stream.durations_match_sizes);
        // audiotestsrc's default volume is 0.8; every 10 ms past the filters'
        // start carries the tone.
        for (size_t at = 160; at + 160 <= stream.samples.size(); at += 160) {
            const ToneFit fit = FitTone(stream.samples.data() + at, 160, 1000.0, out.rate);
            ASSERT_NEAR(fit.amplitude, 0.8, 0.01) << at;
        }
    }
}

// Float to 16 bits scales by 32767, truncates toward zero and holds at the
// ends of the range; 16 bits to float scales by 1/32767.
TEST(AudioConvert, IntegerScalingAtTheEndsOfTheRange) {
    const struct {
        float in;
        int16_t out;
    } cases[] = {
        {1.0f, 32767},   {-1.0f, -32767}, {1.5f, 32767}, {-1.5f, -32768},   {0.5f, 16383},
        {-0.5f, -16383}, {0.0f, 0},       {NAN, 0},      {INFINITY, 32767}, {1e-5f, 0},
    };
    const Format in{"F32", 48000, 1};
    const Format out{"S16", 48000, 1};
    Harness h = MakeHarness("ruvoaudioconvert", Caps(in), Caps(out));
    std::vector<float> samples(240, 0.0f);
    for (size_t i = 0; i < std::size(cases); i++)
        samples[i] = cases[i].in;
    ASSERT_EQ(gst_harness_push(h.get(), BufferOf(samples)), GST_FLOW_OK);
    GstBuffer* res = gst_harness_pull(h.get());
    const std::vector<int16_t> got = SamplesOf<int16_t>(res);
    gst_buffer_unref(res);
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(got[i], cases[i].out) << cases[i].in;

    Harness back = MakeHarness("ruvoaudioconvert", Caps(out), Caps(in));
    std::vector<int16_t> ints(240, 0);
    ints[0] = 32767;
    ints[1] = -32767;
    ints[2] = -32768;
    ASSERT_EQ(gst_harness_push(back.get(), BufferOf(ints)), GST_FLOW_OK);
    res = gst_harness_pull(back.get());
    const std::vector<float> floats = SamplesOf<float>(res);
    gst_buffer_unref(res);
    EXPECT_EQ(floats[0], 1.0f);
    EXPECT_EQ(floats[1], -1.0f);
    EXPECT_FLOAT_EQ(floats[2], -32768.0f / 32767.0f);
}

// A long buffer (beyond the work areas) gives the same samples as the same
// signal in 10 ms buffers.
TEST(AudioConvert, LongBuffersMatchTheSameSignalInShortOnes) {
    const Format in{"S16", 48000, 2};
    const Format out{"F32", 32000, 2};
    Harness whole = MakeHarness("ruvoaudioconvert", Caps(in), Caps(out));
    Harness pieces = MakeHarness("ruvoaudioconvert", Caps(in), Caps(out));
    ASSERT_EQ(gst_harness_push(whole.get(), SineBuffer(in, 1000.0, 0, 200, 0.6, 0.3)), GST_FLOW_OK);
    GstBuffer* buf = gst_harness_pull(whole.get());
    const std::vector<float> long_out = SamplesOf<float>(buf);
    gst_buffer_unref(buf);
    std::vector<float> short_out;
    for (int b = 0; b < 20; b++) {
        ASSERT_EQ(gst_harness_push(pieces.get(), SineBuffer(in, 1000.0, b * 480, 10, 0.6, 0.3)),
                  GST_FLOW_OK);
        buf = gst_harness_pull(pieces.get());
        const std::vector<float> v = SamplesOf<float>(buf);
        short_out.insert(short_out.end(), v.begin(), v.end());
        gst_buffer_unref(buf);
    }
    ASSERT_EQ(long_out.size(), static_cast<size_t>(2 * 32 * 200));
    EXPECT_EQ(long_out, short_out);
}

// The size conversion: input bytes to output bytes, whichever side asks;
// caps it cannot use are refused.
TEST(AudioConvert, TransformSize) {
    const Format in{"F32", 48000, 1};
    const Format out{"S16", 16000, 1};
    Harness h = MakeHarness("ruvoaudioconvert", Caps(in), Caps(out));
    GstBaseTransform* trans = GST_BASE_TRANSFORM(h->element);
    GstBaseTransformClass* klass = GST_BASE_TRANSFORM_GET_CLASS(trans);
    GstCaps* incaps = gst_caps_from_string(Caps(in).c_str());
    GstCaps* outcaps = gst_caps_from_string(Caps(out).c_str());

    gsize other = 0;
    ASSERT_TRUE(klass->transform_size(trans, GST_PAD_SINK, incaps, 1920, outcaps, &other));
    EXPECT_EQ(other, 320u);
    other = 0;
    ASSERT_TRUE(klass->transform_size(trans, GST_PAD_SRC, outcaps, 1920, incaps, &other));
    EXPECT_EQ(other, 320u);

    const char* bad[] = {
        "audio/x-raw, layout=(string)interleaved, rate=(int)48000, channels=(int)1",
        "audio/x-raw, format=(string)F32LE, layout=(string)interleaved, channels=(int)1",
        "audio/x-raw, format=(string)S24LE, layout=(string)interleaved, rate=(int)48000, "
        "channels=(int)1",
        "audio/x-raw, format=(string)F32LE, layout=(string)interleaved, rate=(int)44100, "
        "channels=(int)1",
    };
    for (const char* b : bad) {
        GstCaps* caps = gst_caps_from_string(b);
        EXPECT_FALSE(klass->transform_size(trans, GST_PAD_SINK, caps, 1920, outcaps, &other)) << b;
        gst_caps_unref(caps);
    }
    gst_caps_unref(incaps);
    gst_caps_unref(outcaps);
}

} // namespace
