// ruvoqeltravad through GstHarness: a level event ahead of every buffer
// while enabled, raw, smoothed and constant levels against a detector fed
// the same frames, the unchanged audio, the dump file, short and NaN buffers.
#include "gst_test_env.h"
#include "signal_measure.h"
#include "vad_level_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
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

// A buffer shorter than a frame is measured over what it has; samples that
// are not numbers count as silence.
TEST(QeltraVad, ShortAndNonFiniteBuffersGiveDefinedLevels) {
    const struct {
        const char* what;
        std::vector<float> samples;
        bool loud;
    } cases[] = {
        {"empty", {}, false},
        {"short silence", std::vector<float>(100, 0.0f), false},
        {"short tone", Sine(440.0, 48000, 100, 0.5), true},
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

} // namespace
