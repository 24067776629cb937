// ruvoqeltravad through GstHarness: a level event ahead of every buffer
// while enabled, raw, smoothed and constant levels against a detector fed
// the same frames, the unchanged audio, the dump file, short and NaN buffers.
#include "gst_test_env.h"
#include "signal_measure.h"
#include "vad_level_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kVadBlock = 480;

Harness MakeVad() {
    const std::string caps = RawCaps("F32", 48000, 1);
    return MakeHarness("ruvoqeltravad", caps, caps);
}

// What leaves the element, in order: "B" for a buffer, the level for a VAD
// event.
struct Trace {
    std::vector<std::string> items;
    std::vector<unsigned> levels;
};

GstPadProbeReturn Record(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* trace = static_cast<Trace*>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        trace->items.push_back("B");
    } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_DOWNSTREAM &&
            gst_event_has_name(event, "ZelmorAudioMetaData")) {
            guint level = 1000;
            gst_structure_get_uint(gst_event_get_structure(event), "vad-level", &level);
            trace->levels.push_back(level);
            trace->items.push_back("E" + std::to_string(level));
        }
    }
    return GST_PAD_PROBE_OK;
}

void Watch(GstHarness* h, Trace* trace) {
    gst_harness_add_probe(h, "ruvoqeltravad", "src",
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                       GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                          Record, trace, nullptr);
}

// Frame k of a test signal: silence, then a loud tone, then a quiet one.
std::vector<float> Frame(int k) {
    const double amplitude = k < 5 ? 0.0 : k < 40 ? 0.5 : 0.01;
    return Sine(440.0, 48000, kVadBlock, amplitude, k * kVadBlock);
}

void PushFrames(GstHarness* h, int count) {
    for (int k = 0; k < count; k++) {
        GstBuffer* buf = BufferOf(Frame(k));
        GST_BUFFER_PTS(buf) = k * 10 * GST_MSECOND;
        ASSERT_EQ(gst_harness_push(h, buf), GST_FLOW_OK);
        GstBuffer* out = gst_harness_pull(h);
        EXPECT_EQ(SamplesOf<float>(out), Frame(k)) << "audio passes unchanged";
        gst_buffer_unref(out);
    }
}

struct DetectorDeleter {
    void operator()(VadLevelDetector* d) const { vad_level_detector_free(d); }
};

TEST(QeltraVad, DisabledSendsNothing) {
    Harness h = MakeVad();
    Trace trace;
    Watch(h.get(), &trace);
    PushFrames(h.get(), 10);
    EXPECT_EQ(trace.levels.size(), 0u);
    guint level = 1;
    g_object_get(h->element, "vad-level", &level, nullptr);
    EXPECT_EQ(level, 0u);
}

// With each setting, the events carry what a detector fed the same frames
// reports, one event ahead of each buffer.
TEST(QeltraVad, EventLevelsFollowTheSettings) {
    const struct {
        const char* what;
        gboolean smoothed;
        int constant;
    } cases[] = {{"smoothed", TRUE, -1}, {"raw", FALSE, -1}, {"constant", TRUE, 50}};
    const int frames = 60;
    for (const auto& c : cases) {
        Harness h = MakeVad();
        g_object_set(h->element, "enable", TRUE, "smoothed", c.smoothed, "const-vad-level",
                     c.constant, nullptr);
        Trace trace;
        Watch(h.get(), &trace);
        PushFrames(h.get(), frames);

        std::unique_ptr<VadLevelDetector, DetectorDeleter> ref(vad_level_detector_create());
        vad_level_detector_enable(ref.get());
        std::vector<std::string> expected;
        for (int k = 0; k < frames; k++) {
            const std::vector<float> f = Frame(k);
            vad_level_detector_process(ref.get(), f.data(), kVadBlock);
            const unsigned level = c.constant >= 0 ? static_cast<unsigned>(c.constant)
                                   : c.smoothed    ? vad_level_detector_smoothed_level(ref.get())
                                                   : vad_level_detector_level(ref.get());
            expected.push_back("E" + std::to_string(level));
            expected.push_back("B");
        }
        EXPECT_EQ(trace.items, expected) << c.what;
        guint raw = 0;
        g_object_get(h->element, "vad-level", &raw, nullptr);
        EXPECT_EQ(raw, vad_level_detector_level(ref.get())) << c.what;
    }
}

TEST(QeltraVad, PropertiesReadBack) {
    Harness h = MakeVad();
    gboolean enable = TRUE, smoothed = FALSE;
    gint constant = 0;
    gchar* dump = nullptr;
    g_object_get(h->element, "enable", &enable, "smoothed", &smoothed, "const-vad-level", &constant,
                 "dump-file", &dump, nullptr);
    EXPECT_FALSE(enable);
    EXPECT_TRUE(smoothed);
    EXPECT_EQ(constant, -1);
    EXPECT_EQ(dump, nullptr);

    g_object_set(h->element, "enable", TRUE, "const-vad-level", 0, nullptr);
    g_object_get(h->element, "enable", &enable, "const-vad-level", &constant, nullptr);
    EXPECT_TRUE(enable);
    EXPECT_EQ(constant, 0);
    g_object_set(h->element, "const-vad-level", -1, nullptr);
    g_object_get(h->element, "const-vad-level", &constant, nullptr);
    EXPECT_EQ(constant, -1);
}

// One line per buffer with its timestamp and the reported level; a buffer
// without a timestamp shows GStreamer's "none" time.
TEST(QeltraVad, DumpFileLines) {
    ScratchDir dir;
    const std::string path = dir.File("vad.txt");
    Harness h = MakeVad();
    g_object_set(h->element, "enable", TRUE, "const-vad-level", 42, "dump-file", path.c_str(),
                 nullptr);
    GstBuffer* buf = BufferOf(Frame(10));
    GST_BUFFER_PTS(buf) = 3723 * GST_SECOND + 5 * GST_MSECOND;
    ASSERT_EQ(gst_harness_push(h.get(), buf), GST_FLOW_OK);
    gst_buffer_unref(gst_harness_pull(h.get()));
    ASSERT_EQ(gst_harness_push(h.get(), BufferOf(Frame(11))), GST_FLOW_OK);
    gst_buffer_unref(gst_harness_pull(h.get()));
    g_object_set(h->element, "dump-file", "", nullptr);
    EXPECT_EQ(ReadFile(path), "1:02:03.005000000, 42\n99:99:99.999999999, 42\n");
    gchar* name = nullptr;
    g_object_get(h->element, "dump-file", &name, nullptr);
    EXPECT_EQ(name, nullptr);
}

// Samples that are not numbers count as silence.
TEST(QeltraVad, NonFiniteSamplesCountAsSilence) {
    const struct {
        const char* what;
        std::vector<float> samples;
        bool loud;
    } cases[] = {
        {"NaN", std::vector<float>(kVadBlock, NAN), false},
        {"tone with a NaN",
         [] {
             std::vector<float> v = Sine(440.0, 48000, kVadBlock, 0.5);
             v[7] = NAN;
             return v;
         }(),
         true},
    };
    for (const auto& c : cases) {
        Harness h = MakeVad();
        g_object_set(h->element, "enable", TRUE, "smoothed", FALSE, nullptr);
        Trace trace;
        Watch(h.get(), &trace);
        ASSERT_EQ(gst_harness_push(h.get(), BufferOf(c.samples)), GST_FLOW_OK) << c.what;
        gst_buffer_unref(gst_harness_pull(h.get()));
        ASSERT_EQ(trace.levels.size(), 1u) << c.what;
        if (c.loud)
            EXPECT_GT(trace.levels[0], 90u) << c.what;
        else
            EXPECT_EQ(trace.levels[0], 0u) << c.what;
    }
}

// Buffers of any length are judged 10 ms block by block, blocks running on
// across buffers: one event per block, with the level of a detector fed the
// same blocks, each ahead of the buffer that completes its block; a dump
// line per block with the block's time.
TEST(QeltraVad, EveryBlockOfAnyBufferIsJudged) {
    const int blocks = 120;
    std::vector<float> signal;
    for (int k = 0; k < blocks; k++) {
        const std::vector<float> f = Frame(k);
        signal.insert(signal.end(), f.begin(), f.end());
    }
    signal.resize(signal.size() + 100, 0.25f); // an unfinished block at the end
    std::unique_ptr<VadLevelDetector, DetectorDeleter> ref(vad_level_detector_create());
    vad_level_detector_enable(ref.get());
    std::vector<unsigned> expected;
    for (int k = 0; k < blocks; k++) {
        vad_level_detector_process(ref.get(), signal.data() + k * kVadBlock, kVadBlock);
        expected.push_back(vad_level_detector_smoothed_level(ref.get()));
    }
    const struct {
        const char* what;
        std::vector<int> sizes;
    } cases[] = {
        {"64 KB", {16384}},
        {"5 ms", {240}},
        {"100 samples", {100}},
        {"a mix", {1, 4000, 479, 960}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        Harness h = MakeVad();
        g_object_set(h->element, "enable", TRUE, "dump-file", dir.File("vad.txt").c_str(), nullptr);
        Trace trace;
        Watch(h.get(), &trace);
        size_t k = 0;
        for (size_t at = 0; at < signal.size(); k++) {
            const size_t n = std::min<size_t>(c.sizes[k % c.sizes.size()], signal.size() - at);
            GstBuffer* buf =
                BufferOf(std::vector<float>(signal.begin() + at, signal.begin() + at + n));
            GST_BUFFER_PTS(buf) = gst_util_uint64_scale_int(at, GST_SECOND, 48000);
            ASSERT_EQ(gst_harness_push(h.get(), buf), GST_FLOW_OK);
            gst_buffer_unref(gst_harness_pull(h.get()));
            at += n;
            // Every block completed by this buffer was announced before it.
            const size_t events = std::count_if(trace.items.begin(), trace.items.end(),
                                                [](const std::string& i) { return i[0] == 'E'; });
            ASSERT_EQ(trace.items.back(), "B");
            ASSERT_EQ(events, std::min<size_t>(at / kVadBlock, blocks));
        }
        EXPECT_EQ(trace.levels, expected);
        g_object_set(h->element, "dump-file", nullptr, nullptr);
        // Block k begins at k x 10 ms (to the nanosecond the buffer times
        // were rounded to).
        std::istringstream dump(ReadFile(dir.File("vad.txt")));
        int lines = 0;
        for (std::string line; std::getline(dump, line); lines++) {
            unsigned h = 0, m = 0, sec = 0, ns = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "%u:%u:%u.%u,", &h, &m, &sec, &ns), 4) << line;
            const double t = ((h * 60.0 + m) * 60.0 + sec) * 1e9 + ns;
            EXPECT_NEAR(t, lines * 1e7, 2.0) << line;
        }
        EXPECT_EQ(lines, blocks);
    }
}

// 64 KB buffers of a tone through a pipeline with a default sink: one level
// event per 10 ms.
TEST(QeltraVad, LongBuffersInAPipeline) {
    InitGstForTests();
    Trace trace;
    const PipelineRun run = RunPipeline(
        "audiotestsrc num-buffers=32 samplesperbuffer=16384 ! "
        "audio/x-raw,format=F32LE,rate=48000,channels=1 ! ruvoqeltravad name=v enable=true ! "
        "fakesink",
        60, [&](GstElement* pipeline) {
            GstElement* v = gst_bin_get_by_name(GST_BIN(pipeline), "v");
            GstPad* pad = gst_element_get_static_pad(v, "src");
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, Record, &trace, nullptr);
            gst_object_unref(pad);
            gst_object_unref(v);
        });
    EXPECT_TRUE(run.eos);
    EXPECT_TRUE(run.errors.empty());
    EXPECT_EQ(trace.levels.size(), size_t(32 * 16384 / kVadBlock));
}

} // namespace
