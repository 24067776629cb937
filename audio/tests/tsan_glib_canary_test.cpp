// The programs that drive GStreamer run under ThreadSanitizer with GLib's
// locks made visible and what GLib and GStreamer do out of the sanitizer's
// sight left out of its view (tsan_glib_locks.c, linked here as in those
// programs). None of that may hide a race of our own: a field of an
// element's instance written by a streaming thread and by the application
// thread, unordered, is reported, whichever library runs the streaming
// thread's loop and calls our code (the first frames of its stack).
#include <gtest/gtest.h>

#include <gst/audio/gstaudiosrc.h>
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#define CANARY_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CANARY_TSAN 1
#endif
#endif

#ifdef CANARY_TSAN

namespace {

// An in-place filter and an audio source that count in a plain field what
// passes through them.
struct CanaryFilter {
    GstBaseTransform parent;
    int count;
};
struct CanaryFilterClass {
    GstBaseTransformClass parent_class;
};
struct CanaryAudioSrc {
    GstAudioSrc parent;
    int count;
};
struct CanaryAudioSrcClass {
    GstAudioSrcClass parent_class;
};

GType canary_filter_get_type();
GType canary_audio_src_get_type();
G_DEFINE_TYPE(CanaryFilter, canary_filter, GST_TYPE_BASE_TRANSFORM)
G_DEFINE_TYPE(CanaryAudioSrc, canary_audio_src, GST_TYPE_AUDIO_SRC)

GstStaticPadTemplate any_sink = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                                        GST_STATIC_CAPS_ANY);
GstStaticPadTemplate any_src = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                       GST_STATIC_CAPS_ANY);
GstStaticPadTemplate audio_src = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format=S16LE, rate=8000, channels=1, layout=interleaved"));

// The racing writes, one function each so that the report names them.
__attribute__((noinline)) GstFlowReturn canary_count_in_filter(GstBaseTransform* base, GstBuffer*) {
    reinterpret_cast<CanaryFilter*>(base)->count++;
    return GST_FLOW_OK;
}

__attribute__((noinline)) guint canary_count_in_audio_source(GstAudioSrc* src, gpointer data,
                                                             guint length, GstClockTime*) {
    reinterpret_cast<CanaryAudioSrc*>(src)->count++;
    std::memset(data, 0, length);
    usleep(1000);
    return length;
}

__attribute__((noinline)) GstPadProbeReturn canary_count_in_probe(GstPad*, GstPadProbeInfo*,
                                                                  gpointer field) {
    (*static_cast<int*>(field))++;
    return GST_PAD_PROBE_OK;
}

std::atomic<bool> g_ownThreadStop{false};

__attribute__((noinline)) gpointer canary_count_on_own_thread(gpointer field) {
    while (!g_ownThreadStop.load(std::memory_order_relaxed)) {
        (*static_cast<int*>(field))++;
        usleep(500);
    }
    return nullptr;
}

__attribute__((noinline)) void canary_reset_count(int* field) {
    *field = 0;
}

void canary_filter_class_init(CanaryFilterClass* klass) {
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element, &any_sink);
    gst_element_class_add_static_pad_template(element, &any_src);
    gst_element_class_set_static_metadata(element, "Canary filter", "Filter",
                                          "Counts the buffers it passes", "Ostwick");
    GST_BASE_TRANSFORM_CLASS(klass)->transform_ip = canary_count_in_filter;
}
void canary_filter_init(CanaryFilter*) {}

gboolean canary_audio_src_ready(GstAudioSrc*) {
    return TRUE;
}
gboolean canary_audio_src_prepare(GstAudioSrc*, GstAudioRingBufferSpec*) {
    return TRUE;
}

void canary_audio_src_class_init(CanaryAudioSrcClass* klass) {
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element, &audio_src);
    gst_element_class_set_static_metadata(element, "Canary audio source", "Source/Audio",
                                          "Counts the reads of its ring buffer", "Ostwick");
    GstAudioSrcClass* source = GST_AUDIO_SRC_CLASS(klass);
    source->open = canary_audio_src_ready;
    source->prepare = canary_audio_src_prepare;
    source->unprepare = canary_audio_src_ready;
    source->close = canary_audio_src_ready;
    source->read = canary_count_in_audio_source;
}
void canary_audio_src_init(CanaryAudioSrc*) {}

void initGstreamer() {
    g_setenv("GST_REGISTRY_DISABLE", "yes", TRUE);
    gst_init(nullptr, nullptr);
    GstPlugin* core = gst_plugin_load_file(
        (std::string(GST_PLUGINS_DIR) + "/libgstcoreelements.so").c_str(), nullptr);
    if (core == nullptr)
        std::exit(3);
    gst_object_unref(core);
    gst_element_register(nullptr, "canaryfilter", GST_RANK_NONE, canary_filter_get_type());
    gst_element_register(nullptr, "canaryaudiosrc", GST_RANK_NONE, canary_audio_src_get_type());
}

// Where the streaming side writes the field: the pipeline to play and the
// field, which the application thread then writes too.
struct Race {
    GstElement* pipeline = nullptr;
    int* field = nullptr;
};

// The count of the pipeline's element named "canary", an `Element`.
template <typename Element>
Race countOfTheCanaryIn(const char* description) {
    Race race{gst_parse_launch(description, nullptr)};
    GstElement* canary = gst_bin_get_by_name(GST_BIN(race.pipeline), "canary");
    race.field = &reinterpret_cast<Element*>(canary)->count;
    gst_object_unref(canary);
    return race;
}

// The count of a filter in no pipeline, which another thread writes.
int* countOfALoneFilter() {
    static GstElement* const canary = gst_element_factory_make("canaryfilter", nullptr);
    return &reinterpret_cast<CanaryFilter*>(canary)->count;
}

// The element's own streaming function, called by the base class's chain
// function (GStreamer's base library).
Race inAFilter() {
    return countOfTheCanaryIn<CanaryFilter>("fakesrc ! canaryfilter name=canary ! fakesink");
}

// An audio source's read, called by the ring buffer's thread (GStreamer's
// audio library).
Race inAnAudioSource() {
    return countOfTheCanaryIn<CanaryAudioSrc>("canaryaudiosrc name=canary ! fakesink");
}

// A pad probe, called by the pad's push (GStreamer's core library).
Race inAPadProbe() {
    Race race{gst_parse_launch("fakesrc ! fakesink name=sink", nullptr), countOfALoneFilter()};
    GstElement* sink = gst_bin_get_by_name(GST_BIN(race.pipeline), "sink");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, canary_count_in_probe, race.field, nullptr);
    gst_object_unref(pad);
    gst_object_unref(sink);
    return race;
}

// An element's thread of its own, made with GLib (its thread function is
// called by GLib).
Race onAThreadOfItsOwn() {
    Race race{gst_parse_launch("fakesrc ! fakesink", nullptr), countOfALoneFilter()};
    g_thread_unref(g_thread_new("canary", canary_count_on_own_thread, race.field));
    return race;
}

// Plays the race's pipeline and writes the field from this thread
// meanwhile; returns only if the sanitizer stayed silent.
void writeTheFieldBesideTheStreamingThread(Race (*make)()) {
    initGstreamer();
    const Race race = make();
    if (race.pipeline == nullptr || race.field == nullptr)
        std::exit(4);
    gst_element_set_state(race.pipeline, GST_STATE_PLAYING);
    for (int round = 0; round < 2000; ++round) {
        canary_reset_count(race.field);
        usleep(500);
    }
    g_ownThreadStop.store(true);
    gst_element_set_state(race.pipeline, GST_STATE_NULL);
    gst_object_unref(race.pipeline);
    std::exit(0);
}

} // namespace

#endif

TEST(GLibThreadSanitizerRuns, ARaceOfOurOwnOnAStreamingThreadIsReported) {
#ifndef CANARY_TSAN
    GTEST_SKIP() << "only meaningful under ThreadSanitizer";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* what;
        Race (*make)();
        const char* writer;
    } cases[] = {
        {"in-place filter", inAFilter, "canary_count_in_filter"},
        {"audio source", inAnAudioSource, "canary_count_in_audio_source"},
        {"pad probe", inAPadProbe, "canary_count_in_probe"},
        {"thread of its own", onAThreadOfItsOwn, "canary_count_on_own_thread"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // 66: the sanitizer's exit code once it has reported.
        const std::string both = std::string("ThreadSanitizer: data race(.*") + c.writer +
                                 ".*canary_reset_count|.*canary_reset_count.*" + c.writer + ")";
        EXPECT_EXIT(writeTheFieldBesideTheStreamingThread(c.make), testing::ExitedWithCode(66),
                    both);
    }
#endif
}
