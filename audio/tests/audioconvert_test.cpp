// ruvoaudioconvert through GstHarness: every rate ratio in both directions
// with format and channel changes on a 1 kHz sine, the filters against
// aliasing, pass-through on equal caps, silence for buffers that are not
// whole 5 ms blocks, the integer scaling at the ends of the range, buffers
// beyond the work areas, and the size arithmetic.
#include "gst_test_env.h"
#include "signal_measure.h"

#include <gst/base/gstbasetransform.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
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
    if (f.sample[0] == 'F')
        return BufferOf(interleaved);
    std::vector<int16_t> ints;
    for (float v : interleaved)
        ints.push_back(static_cast<int16_t>(std::lround(v * 32767.0)));
    return BufferOf(ints);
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

// A buffer that is not a whole number of 5 ms blocks comes out as silence of
// the converted size, with the input left as it was.
TEST(AudioConvert, BuffersOfPartialBlocksBecomeSilence) {
    const struct {
        int ms;
        bool short_warning;
    } cases[] = {{12, false}, {3, true}, {7, false}};
    const Format in{"F32", 48000, 1};
    const Format out{"S16", 16000, 1};
    for (const auto& c : cases) {
        DebugLogCapture log("ruvo_audioconvert", GST_LEVEL_WARNING);
        Harness h = MakeHarness("ruvoaudioconvert", Caps(in), Caps(out));
        GstBuffer* buf = SineBuffer(in, 1000.0, 0, c.ms, 0.5, 0.5);
        const std::vector<float> before = SamplesOf<float>(buf);
        gst_buffer_ref(buf);
        ASSERT_EQ(gst_harness_push(h.get(), buf), GST_FLOW_OK);
        GstBuffer* res = gst_harness_pull(h.get());
        const std::vector<int16_t> samples = SamplesOf<int16_t>(res);
        EXPECT_EQ(samples.size(), static_cast<size_t>(16 * c.ms)) << c.ms;
        EXPECT_EQ(samples, std::vector<int16_t>(samples.size(), 0)) << c.ms;
        EXPECT_EQ(SamplesOf<float>(buf), before) << c.ms;
        EXPECT_EQ(log.Logged(GST_LEVEL_WARNING,
                             "received a short buffer (" + std::to_string(c.ms) + " ms) @ 5 ms"),
                  c.short_warning)
            << c.ms;
        EXPECT_TRUE(log.Logged(GST_LEVEL_WARNING, "received an incompatible buffer length (" +
                                                      std::to_string(c.ms) + " ms, " +
                                                      std::to_string(c.ms % 5) + " ms excess"))
            << c.ms;
        gst_buffer_unref(res);
        gst_buffer_unref(buf);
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
