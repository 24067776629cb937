// dravonvad through GstHarness and in a pipeline: where each buffer goes
// against a detector fed the same frames (speech, the 20-buffer hangover,
// comfort-noise frames on a level change and every 500 buffers, the
// discontinuity flags), the comfort-noise frame and its caps, all-zero and
// odd-sized buffers, the "enabled" property, and speech in noise from end to
// end.
#include "dravon_ipp_vad.h"
#include "gst_test_env.h"
#include "vad_signals.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// What the element sent for one input buffer.
struct Out {
    char kind = '-'; // 'S' audio on "src", 'C' comfort noise, '-' nothing
    bool discont = false;
    std::vector<uint8_t> data;
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    GstClockTime duration = GST_CLOCK_TIME_NONE;
    guint64 offset = GST_BUFFER_OFFSET_NONE;
};

// The element with a harness on "sink"/"src" and a second one on
// "src_nonspeech".
class VadHarness {
public:
    VadHarness() {
        const std::string caps = RawCaps("F32", 48000, 1);
        h_ = MakeHarness("dravonvad", caps, caps);
        cn_ = gst_harness_new_with_element(h_->element, nullptr, "src_nonspeech");
    }
    ~VadHarness() { gst_harness_teardown(cn_); }
    GstElement* element() const { return h_->element; }
    GstHarness* cn() const { return cn_; }

    Out Push(const std::vector<float>& samples, int index) {
        GstBuffer* in = BufferOf(samples);
        GST_BUFFER_PTS(in) = index * 10 * GST_MSECOND;
        GST_BUFFER_DURATION(in) = 10 * GST_MSECOND;
        GST_BUFFER_OFFSET(in) = static_cast<guint64>(index) * kBlock;
        EXPECT_EQ(gst_harness_push(h_.get(), in), GST_FLOW_OK);
        Out out;
        GstBuffer* speech = gst_harness_try_pull(h_.get());
        GstBuffer* noise = gst_harness_try_pull(cn_);
        EXPECT_TRUE(speech == nullptr || noise == nullptr) << "one output per buffer";
        if (GstBuffer* buf = speech != nullptr ? speech : noise) {
            out.kind = speech != nullptr ? 'S' : 'C';
            out.discont = GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DISCONT);
            out.data = SamplesOf<uint8_t>(buf);
            out.pts = GST_BUFFER_PTS(buf);
            out.duration = GST_BUFFER_DURATION(buf);
            out.offset = GST_BUFFER_OFFSET(buf);
            gst_buffer_unref(buf);
        }
        return out;
    }

    std::vector<Out> PushAll(const std::vector<float>& x) {
        std::vector<Out> outs;
        for (size_t b = 0; b + kBlock <= x.size(); b += kBlock)
            outs.push_back(Push(std::vector<float>(x.begin() + b, x.begin() + b + kBlock),
                                static_cast<int>(b / kBlock)));
        return outs;
    }

private:
    Harness h_;
    GstHarness* cn_;
};

// The detector's decision and comfort-noise payload for each block, from a
// detector of its own fed the same frames.
struct Reference {
    std::vector<bool> noise;
    std::vector<std::vector<uint8_t>> payload;
};

Reference Detect(const std::vector<float>& x) {
    struct DravonIPPVAD_G729FP* obj = nullptr;
    uint8_t* payload = nullptr;
    EXPECT_EQ(DravonIPPVAD_G729FP_Init(0, &obj, &payload), DRAVON_VAD_OK);
    Reference ref;
    for (size_t b = 0; b + kBlock <= x.size(); b += kBlock) {
        const std::vector<int16_t> frame = DetectorFrame(&x[b]);
        int result = 0;
        DravonIPPVAD_G729FP(0, obj, frame.data(), payload, &result);
        ref.noise.push_back(result != 0);
        ref.payload.emplace_back(payload, payload + DRAVON_VAD_CN_FRAME_SIZE);
    }
    DravonIPPVAD_G729FP_Free(obj, payload);
    return ref;
}

// Where each buffer must go: speech to "src"; after speech, 20 noise buffers
// still to "src"; then a comfort-noise frame whenever the noise-level byte
// differs from the last one sent or 500 buffers have passed since, nothing
// otherwise.
std::string ExpectedRouting(const Reference& ref) {
    std::string kinds;
    bool speech = true;
    int hangover = 0;
    int since_cn = 0;
    int last_level = 0;
    for (size_t k = 0; k < ref.noise.size(); k++) {
        if (!ref.noise[k]) {
            speech = true;
            hangover = 0;
            since_cn = 0;
            kinds += 'S';
        } else if (speech && hangover < 20) {
            hangover++;
            kinds += 'S';
        } else if (speech || since_cn % 500 == 0 || ref.payload[k][0] != last_level) {
            speech = false;
            since_cn = 1;
            last_level = ref.payload[k][0];
            kinds += 'C';
        } else {
            since_cn++;
            kinds += '-';
        }
    }
    return kinds;
}

std::string Kinds(const std::vector<Out>& outs) {
    std::string s;
    for (const Out& o : outs)
        s += o.kind;
    return s;
}

std::vector<float> Block(const std::vector<float>& x, size_t k) {
    return std::vector<float>(x.begin() + k * kBlock, x.begin() + (k + 1) * kBlock);
}

// Speech-like bursts in quiet noise.
std::vector<float> BurstsInNoise() {
    const std::vector<float> clean = SpeechLikeBursts(150, 100, 120, 3, 0.5f);
    return MixAtSnr(clean, 30.0, 21);
}

TEST(DravonVad, RoutingFollowsTheDetector) {
    const std::vector<float> x = BurstsInNoise();
    const Reference ref = Detect(x);
    VadHarness h;
    const std::vector<Out> outs = h.PushAll(x);
    const std::string expected = ExpectedRouting(ref);
    ASSERT_EQ(Kinds(outs), expected);

    // Each run of noise after speech: buffers 1 to 20 still go to "src", the
    // 21st brings the first comfort-noise frame.
    int runs = 0;
    for (size_t k = 1; k + 21 < ref.noise.size(); k++) {
        if (ref.noise[k - 1] || !ref.noise[k])
            continue;
        if (std::find(ref.noise.begin() + k, ref.noise.begin() + k + 21, false) !=
            ref.noise.begin() + k + 21)
            continue;
        runs++;
        EXPECT_EQ(expected.substr(k, 21), std::string(20, 'S') + "C") << k;
    }
    EXPECT_GE(runs, 3);

    // The audio passes unchanged; the first audio after non-speech and every
    // comfort-noise frame carry the discontinuity flag.
    for (size_t k = 0; k < outs.size(); k++) {
        const Out& o = outs[k];
        if (o.kind == 'S') {
            std::vector<float> samples(kBlock);
            memcpy(samples.data(), o.data.data(), o.data.size());
            EXPECT_EQ(samples, Block(x, k)) << k;
            const bool after_nonspeech = k > 0 && outs[k - 1].kind != 'S';
            EXPECT_EQ(o.discont, after_nonspeech) << k;
        } else if (o.kind == 'C') {
            EXPECT_TRUE(o.discont) << k;
            EXPECT_EQ(o.data, ref.payload[k]) << k;
        }
    }
}

// The comfort-noise frame: 11 bytes of the detector's payload with the
// input's timing and offset, under "audio/CN" caps while "src" keeps the
// audio caps.
TEST(DravonVad, ComfortNoiseFrame) {
    const std::vector<float> x = BurstsInNoise();
    const Reference ref = Detect(x);
    VadHarness h;
    const std::vector<Out> outs = h.PushAll(x);
    const auto first =
        std::find_if(outs.begin(), outs.end(), [](const Out& o) { return o.kind == 'C'; });
    ASSERT_NE(first, outs.end());
    const size_t k = static_cast<size_t>(first - outs.begin());
    EXPECT_EQ(first->data.size(), 11u);
    EXPECT_EQ(first->data, ref.payload[k]);
    EXPECT_EQ(first->pts, k * 10 * GST_MSECOND);
    EXPECT_EQ(first->duration, 10 * GST_MSECOND);
    EXPECT_EQ(first->offset, k * kBlock);

    GstCaps* cn_caps = gst_pad_get_current_caps(h.cn()->sinkpad);
    ASSERT_NE(cn_caps, nullptr);
    GstCaps* expected = gst_caps_from_string("audio/CN, width=(int)8, rate=(int)8000");
    EXPECT_TRUE(gst_caps_is_equal(cn_caps, expected)) << gst_caps_to_string(cn_caps);
    gst_caps_unref(expected);
    gst_caps_unref(cn_caps);
    GstPad* src = gst_element_get_static_pad(h.element(), "src");
    GstCaps* audio_caps = gst_pad_get_current_caps(src);
    ASSERT_NE(audio_caps, nullptr);
    EXPECT_STREQ(gst_structure_get_name(gst_caps_get_structure(audio_caps, 0)), "audio/x-raw");
    gst_caps_unref(audio_caps);
    gst_object_unref(src);
}

// Perfectly steady noise (the same block again and again) keeps the noise
// level byte: after the first frame a comfort-noise frame follows every 500
// buffers, all alike.
TEST(DravonVad, SteadyNoiseRepeatsTheFrameEvery500Buffers) {
    const std::vector<float> block = WhiteNoise(kBlock, 0.01, 4);
    VadHarness h;
    std::vector<size_t> at;
    std::vector<std::vector<uint8_t>> frames;
    for (int k = 0; k < 1300; k++) {
        const Out o = h.Push(block, k);
        if (o.kind == 'C') {
            at.push_back(static_cast<size_t>(k));
            frames.push_back(o.data);
        }
    }
    ASSERT_EQ(at.size(), 3u);
    EXPECT_EQ(at[1] - at[0], 500u);
    EXPECT_EQ(at[2] - at[1], 500u);
    EXPECT_EQ(frames[1], frames[0]);
    EXPECT_EQ(frames[2], frames[0]);
}

// Buffers the detector cannot judge leave the decision as it is: right after
// a comfort-noise frame each one brings the same frame again; during speech
// each goes to "src". Neither reads past the buffer's end.
TEST(DravonVad, UnjudgedBuffersKeepTheDecision) {
    std::vector<float> zero_max(kBlock, -0.25f);
    for (int i = 0; i < kBlock; i += 6)
        zero_max[i] = i % 12 == 0 ? 0.0f : -0.5f;
    const struct {
        const char* what;
        std::vector<float> samples;
    } cases[] = {
        {"all zero", std::vector<float>(kBlock, 0.0f)},
        {"largest taken sample exactly zero", zero_max},
        {"short", std::vector<float>(100, 0.3f)},
        {"empty", {}},
    };
    const std::vector<float> x = BurstsInNoise();
    const Reference ref = Detect(x);
    const std::string routing = ExpectedRouting(ref);
    const size_t cn = routing.find('C');
    const size_t speech = routing.find('S', cn);
    ASSERT_NE(speech, std::string::npos);
    for (const auto& c : cases) {
        for (const size_t stop : {cn, speech}) {
            VadHarness h;
            Out last;
            for (size_t k = 0; k <= stop; k++)
                last = h.Push(Block(x, k), static_cast<int>(k));
            for (int i = 0; i < 3; i++) {
                const Out o = h.Push(c.samples, static_cast<int>(stop + 1 + i));
                EXPECT_EQ(o.kind, last.kind) << c.what << " after " << last.kind;
                if (o.kind == 'C') {
                    EXPECT_EQ(o.data, last.data) << c.what;
                } else {
                    EXPECT_EQ(o.data.size(), c.samples.size() * sizeof(float)) << c.what;
                }
            }
        }
    }
}

// A buffer of two blocks is judged on both: speech when either is.
TEST(DravonVad, LongBuffersAreJudgedBlockByBlock) {
    const std::vector<float> x = BurstsInNoise();
    const Reference ref = Detect(x);
    VadHarness h;
    for (size_t k = 0; k + 2 <= ref.noise.size(); k += 2) {
        const std::vector<float> two(x.begin() + k * kBlock, x.begin() + (k + 2) * kBlock);
        const Out o = h.Push(two, static_cast<int>(k));
        if (!ref.noise[k] || !ref.noise[k + 1]) {
            ASSERT_EQ(o.kind, 'S') << k;
        }
    }
}

// "enabled": declared FALSE, yet a new element starts enabled; switched off,
// every buffer passes unchanged and nothing is sent on "src_nonspeech".
TEST(DravonVad, EnabledProperty) {
    VadHarness h;
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(h.element()), "enabled");
    ASSERT_NE(pspec, nullptr);
    EXPECT_FALSE(G_PARAM_SPEC_BOOLEAN(pspec)->default_value);
    EXPECT_STREQ(g_param_spec_get_nick(pspec), "Enables or disable VAD");
    EXPECT_STREQ(g_param_spec_get_blurb(pspec),
                 "Enables (TRUE) or Disables (FALSE) the use of VAD");
    gboolean enabled = FALSE;
    g_object_get(h.element(), "enabled", &enabled, nullptr);
    EXPECT_TRUE(enabled);

    const struct {
        const char* what;
        std::vector<float> x;
    } cases[] = {
        {"silence", std::vector<float>(400 * kBlock, 0.0f)},
        {"noise", WhiteNoise(400 * kBlock, 0.01, 9)},
        {"bursts in noise", BurstsInNoise()},
    };
    for (const auto& c : cases) {
        VadHarness off;
        g_object_set(off.element(), "enabled", FALSE, nullptr);
        g_object_get(off.element(), "enabled", &enabled, nullptr);
        EXPECT_FALSE(enabled);
        const std::vector<Out> outs = off.PushAll(c.x);
        for (size_t k = 0; k < outs.size(); k++) {
            ASSERT_EQ(outs[k].kind, 'S') << c.what << " " << k;
            EXPECT_FALSE(outs[k].discont) << c.what << " " << k;
            std::vector<float> samples(kBlock);
            memcpy(samples.data(), outs[k].data.data(), outs[k].data.size());
            ASSERT_EQ(samples, Block(c.x, k)) << c.what << " " << k;
        }
        EXPECT_EQ(gst_harness_buffers_received(off.cn()), 0u) << c.what;
    }
}

// Switching the detector off after non-speech passes the next buffer with
// the discontinuity flag.
TEST(DravonVad, DisablingAfterNonSpeechMarksTheGap) {
    const std::vector<float> x = BurstsInNoise();
    const std::string routing = ExpectedRouting(Detect(x));
    const size_t cn = routing.find('C');
    ASSERT_NE(cn, std::string::npos);
    VadHarness h;
    for (size_t k = 0; k <= cn; k++)
        h.Push(Block(x, k), static_cast<int>(k));
    g_object_set(h.element(), "enabled", FALSE, nullptr);
    const Out first = h.Push(Block(x, cn + 1), static_cast<int>(cn + 1));
    const Out second = h.Push(Block(x, cn + 2), static_cast<int>(cn + 2));
    EXPECT_EQ(first.kind, 'S');
    EXPECT_TRUE(first.discont);
    EXPECT_EQ(second.kind, 'S');
    EXPECT_FALSE(second.discont);
}

// Speech in noise through a pipeline (appsrc, the detector, two appsinks):
// most speech goes to "src", most of the pauses are replaced by a few
// comfort-noise frames.
TEST(DravonVad, SpeechInNoiseThroughAPipeline) {
    InitGstForTests();
    const std::vector<float> one = SynthesisedSpeech(
        "Good morning. The quarterly review has moved to the large meeting room.", 0.5f);
    if (one.empty())
        GTEST_SKIP() << "espeak-ng is not installed";
    const std::vector<float> clean = WithPauses(one, 150, 150, 2);
    const std::vector<float> x = MixAtSnr(clean, 20.0, 17);
    const std::vector<bool> active = ActiveBlocks(clean);

    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        "appsrc name=in format=time caps=audio/x-raw,format=F32LE,rate=48000,channels=1,"
        "layout=interleaved ! dravonvad name=v v.src ! appsink name=speech sync=false async=false "
        "v.src_nonspeech ! appsink name=cn sync=false async=false",
        &error);
    ASSERT_NE(pipeline, nullptr) << error->message;
    GstElement* in = gst_bin_get_by_name(GST_BIN(pipeline), "in");
    GstElement* speech = gst_bin_get_by_name(GST_BIN(pipeline), "speech");
    GstElement* cn = gst_bin_get_by_name(GST_BIN(pipeline), "cn");
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    const size_t blocks = x.size() / kBlock;
    for (size_t k = 0; k < blocks; k++) {
        GstBuffer* buf = BufferOf(Block(x, k));
        GST_BUFFER_PTS(buf) = k * 10 * GST_MSECOND;
        GST_BUFFER_DURATION(buf) = 10 * GST_MSECOND;
        ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(in), buf), GST_FLOW_OK);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(in));

    std::vector<bool> passed(blocks, false);
    while (GstSample* s = gst_app_sink_pull_sample(GST_APP_SINK(speech))) {
        passed[GST_BUFFER_PTS(gst_sample_get_buffer(s)) / (10 * GST_MSECOND)] = true;
        gst_sample_unref(s);
    }
    int cn_frames = 0;
    bool cn_caps_ok = false;
    while (GstSample* s = gst_app_sink_pull_sample(GST_APP_SINK(cn))) {
        cn_frames++;
        EXPECT_EQ(gst_buffer_get_size(gst_sample_get_buffer(s)), 11u);
        cn_caps_ok =
            gst_structure_has_name(gst_caps_get_structure(gst_sample_get_caps(s), 0), "audio/CN");
        gst_sample_unref(s);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(in);
    gst_object_unref(speech);
    gst_object_unref(cn);
    gst_object_unref(pipeline);

    // Pauses count from 25 blocks after speech (past the hangover and the
    // detector's own smoothing) and after the detector's start-up.
    int speech_blocks = 0, kept = 0, pause_blocks = 0, dropped = 0;
    int since_speech = 1000;
    for (size_t k = 0; k < blocks; k++) {
        since_speech = active[k] ? 0 : since_speech + 1;
        if (active[k]) {
            speech_blocks++;
            kept += passed[k];
        } else if (k > 160 && since_speech > 25) {
            pause_blocks++;
            dropped += !passed[k];
        }
    }
    std::printf("speech kept %d/%d, pause dropped %d/%d, comfort-noise frames %d\n", kept,
                speech_blocks, dropped, pause_blocks, cn_frames);
    EXPECT_TRUE(cn_caps_ok);
    EXPECT_GE(kept, speech_blocks * 9 / 10);
    EXPECT_GE(dropped, pause_blocks * 8 / 10);
    EXPECT_GT(cn_frames, 0);
    EXPECT_LT(cn_frames, pause_blocks / 2);
}

} // namespace

namespace {

// What one source pad of the element carried: buffers and GAP events, and
// the time they covered end to end.
struct PadTrace {
    std::mutex lock;
    int buffers = 0;
    int gaps = 0;
    GstClockTime covered = 0;
    GstClockTime end = 0;  // end of the last item
    bool overlaps = false; // an item began before the previous one ended
};

GstPadProbeReturn TracePad(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* t = static_cast<PadTrace*>(data);
    GstClockTime pts = GST_CLOCK_TIME_NONE, duration = GST_CLOCK_TIME_NONE;
    std::lock_guard<std::mutex> guard(t->lock);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
        pts = GST_BUFFER_PTS(buf);
        duration = GST_BUFFER_DURATION(buf);
        t->buffers++;
    } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_GAP) {
        gst_event_parse_gap(GST_PAD_PROBE_INFO_EVENT(info), &pts, &duration);
        t->gaps++;
    } else {
        return GST_PAD_PROBE_OK;
    }
    if (GST_CLOCK_TIME_IS_VALID(pts) && GST_CLOCK_TIME_IS_VALID(duration)) {
        if (pts < t->end)
            t->overlaps = true;
        t->covered += duration;
        t->end = pts + duration;
    }
    return GST_PAD_PROBE_OK;
}

void TraceSourcePads(GstElement* pipeline, PadTrace* speech, PadTrace* nonspeech) {
    GstElement* v = gst_bin_get_by_name(GST_BIN(pipeline), "v");
    ASSERT_NE(v, nullptr);
    const auto types = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                    GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
    for (auto [name, trace] : {std::pair{"src", speech}, std::pair{"src_nonspeech", nonspeech}}) {
        GstPad* pad = gst_element_get_static_pad(v, name);
        gst_pad_add_probe(pad, types, TracePad, trace, nullptr);
        gst_object_unref(pad);
    }
    gst_object_unref(v);
}

} // namespace

// Pipelines as users write them, with sinks that preroll (the default): a
// queue on each branch (as after a tee or a demuxer, two sinks cannot
// preroll on one streaming thread), a live source into synchronised sinks,
// and the non-speech pad left unlinked with no queue: each reaches the end,
// and each source pad accounts for the whole input with buffers and GAP
// events, without overlaps.
TEST(DravonVad, BothBranchesPrerollAndAdvanceInPipelines) {
    InitGstForTests();
    ScratchDir dir;
    const std::string wav = dir.File("speech.wav");
    const std::vector<float> x = BurstsInNoise();
    ASSERT_TRUE(WriteWav(wav, x));
    const GstClockTime file_time = x.size() * GST_SECOND / 48000;
    const std::string file = "filesrc location=" + wav + " ! wavparse ! ";
    const std::string tone = "audiotestsrc is-live=true freq=800 num-buffers=150 "
                             "samplesperbuffer=480 ! audio/x-raw,format=F32LE,rate=48000,"
                             "channels=1 ! ";
    const struct {
        const char* what;
        std::string pipeline;
        GstClockTime input;
        bool nonspeech_linked;
    } cases[] = {
        {"queues",
         file + "dravonvad name=v v.src ! queue ! fakesink "
                "v.src_nonspeech ! queue ! fakesink",
         file_time, true},
        {"live tone into synchronised sinks",
         tone + "dravonvad name=v v.src ! queue ! fakesink sync=true "
                "v.src_nonspeech ! queue ! fakesink sync=true",
         1500 * GST_MSECOND, true},
        {"non-speech pad unlinked", file + "dravonvad name=v ! fakesink", file_time, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PadTrace speech, nonspeech;
        const PipelineRun run = RunPipeline(c.pipeline, 60, [&](GstElement* pipeline) {
            TraceSourcePads(pipeline, &speech, &nonspeech);
        });
        EXPECT_FALSE(run.timed_out);
        EXPECT_TRUE(run.eos);
        EXPECT_TRUE(run.errors.empty()) << run.errors.front();
        // Durations are whole nanoseconds per buffer.
        const auto near = [](GstClockTime a, GstClockTime b) {
            return (a > b ? a - b : b - a) < GST_MSECOND;
        };
        EXPECT_PRED2(near, speech.covered, c.input);
        EXPECT_FALSE(speech.overlaps);
        EXPECT_GT(speech.buffers, 0);
        if (c.nonspeech_linked) {
            EXPECT_PRED2(near, nonspeech.covered, c.input);
            EXPECT_FALSE(nonspeech.overlaps);
            EXPECT_GT(nonspeech.gaps, 0);
        }
    }
}
