// The duplex controller, its ring buffers and the duplex source and sink,
// against a fake engine: the controller's data steps and cycle on a test
// clock, the late threshold, the error poll and its signal, the elements'
// properties, and source pipelines into an application sink.
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include "gstduplexaudioctrl.h"
#include "gstduplexaudioringbuffer.h"
#include "gstduplexaudiosink.h"
#include "gstduplexaudiosrc.h"
#include "ruvo_property_probe.h"

#include "pipeline_run.h"
#include "signal_measure.h"

#include <glib/gstdio.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/check/gsttestclock.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- the fake engine ----

struct FakeEngine {
    std::mutex lock;
    std::condition_variable changed;
    int creates = 0;
    int process_calls = 0;
    int error_polls = 0;
    int last_channels = 0;
    int last_offset = 0;
    int created_with_test_device = -1;
    int last_use_aec = -1;
    AudioIOSettings last_settings{};
    std::vector<float> last_mix;
    double phase = 0;
    bool tone = false;
    std::string capture_name;
    std::string playout_name;
    // The capture device "flaky": every attempt to open it fails while
    // flaky_fails; once open, break_flaky makes it stop responding at the
    // next error poll.
    bool flaky_fails = true;
    bool flaky_open = false;
    bool flaky_attempted = false;
    bool break_flaky = false;
    // Far-end samples other than zero that the engine received, in order.
    std::vector<float> played;
};
FakeEngine* fake;

audio_instance* FakeCreate(GstClock*, int, int use_test_device, const GstStructure*) {
    std::lock_guard<std::mutex> g(fake->lock);
    fake->creates++;
    fake->created_with_test_device = use_test_device;
    fake->tone = use_test_device != 0;
    return reinterpret_cast<audio_instance*>(fake);
}
void FakeDestroy(audio_instance*) {}
int FakeInitIo(audio_instance*, AudioIOSettings*) {
    return 1;
}
void FakeDeinitIo(audio_instance*) {}

// The microphone: the test device's 800 Hz tone, or silence.
void FakeProcess(audio_instance*, const float* far_end, float* mic, int count, int channels,
                 int offset, AudioIOSettings* settings) {
    std::lock_guard<std::mutex> g(fake->lock);
    fake->process_calls++;
    fake->last_channels = channels;
    fake->last_offset = offset;
    fake->last_mix.assign(far_end, far_end + (count + offset) * channels);
    fake->capture_name = settings->capture_device;
    fake->playout_name = settings->playout_device;
    fake->last_use_aec = settings->use_aec;
    fake->last_settings = *settings;
    for (int i = 0; i < count; i++) {
        const float v = far_end[(offset + i) * channels];
        if (v != 0.0f)
            fake->played.push_back(v);
    }
    // Like the engine, open the device whenever it may.
    if (fake->capture_name == "flaky" && !fake->flaky_open &&
        settings->capture_error.reopen_blocked == 0) {
        fake->flaky_open = !fake->flaky_fails;
        fake->flaky_attempted = fake->flaky_fails;
    }
    for (int i = 0; i < count; i++) {
        mic[i] = fake->tone ? static_cast<float>(0.5 * std::sin(fake->phase)) : 0.0f;
        fake->phase += 2 * M_PI * 800.0 / 48000.0;
    }
    settings->speaker_delay = 45.0f;
    settings->mic_delay = 33.0f;
    fake->changed.notify_all();
}

// A capture device named "please_return_false" fails to open.
void FakeHandleErrors(audio_instance*, AudioIOSettings* settings) {
    std::lock_guard<std::mutex> g(fake->lock);
    fake->error_polls++;
    if (strcmp(settings->capture_device, "flaky") == 0) {
        // Each poll hands over the failures since the last one, as the
        // engine does.
        audio_error_record& r = settings->capture_error;
        r.error = 0;
        const bool broke = fake->flaky_open && fake->break_flaky;
        if (fake->flaky_attempted || broke) {
            r.error = broke ? AUDIO_ERROR_UNRESPONSIVE : AUDIO_ERROR_OPEN_FAILED;
            r.platform_error = broke ? static_cast<int>(0x80004005) : -2147024894;
            r.reopen_blocked = 1;
            r.backoff_stage = 0;
            r.reported = 0;
            audio_copy_text(r.device_name, AUDIO_TEXT_LEN, "flaky");
            audio_copy_text(r.error_details, AUDIO_TEXT_LEN, broke ? "timed out" : "open failed");
            fake->flaky_attempted = false;
            fake->flaky_open = false;
            fake->break_flaky = false;
        }
    } else if (strcmp(settings->capture_device, "please_return_false") == 0 &&
               settings->capture_error.error == 0) {
        settings->capture_error.error = AUDIO_ERROR_OPEN_FAILED;
        settings->capture_error.platform_error = -2147024894;
        settings->capture_error.reopen_blocked = 1;
        audio_copy_text(settings->capture_error.device_name, AUDIO_TEXT_LEN, "please_return_false");
        audio_copy_text(settings->capture_error.error_details, AUDIO_TEXT_LEN, "open failed");
    }
    fake->changed.notify_all();
}

int FakeListCapture(audio_device_callback cb, void* user) {
    cb("Mic A", 0, user);
    cb("Mic B", 1, user);
    cb("Mic C", 0, user);
    return 1;
}
int FakeListPlayout(audio_device_callback cb, void* user) {
    cb("Speaker", 1, user);
    return 1;
}

const GstDuplexAudioEngine kFake = {FakeCreate,      FakeDestroy,    FakeInitIo,
                                    FakeDeinitIo,    FakeProcess,    FakeHandleErrors,
                                    FakeListCapture, FakeListPlayout};

void InitGst() {
    static const bool done = [] {
        g_setenv("GST_REGISTRY_DISABLE", "yes", TRUE);
        gst_init(nullptr, nullptr);
        // The elements of GStreamer's own that the pipelines use.
        for (const char* plugin : {"coreelements", "audiotestsrc", "wavparse"}) {
            const std::string path = std::string(GST_PLUGINS_DIR) + "/libgst" + plugin + ".so";
            GstPlugin* loaded = gst_plugin_load_file(path.c_str(), nullptr);
            EXPECT_NE(loaded, nullptr) << path;
            if (loaded != nullptr)
                gst_object_unref(loaded);
        }
        gst_element_register(nullptr, "duplexaudiosink", GST_RANK_NONE,
                             gst_duplex_audio_sink_get_type());
        gst_element_register(nullptr, "duplexaudiosrc", GST_RANK_NONE,
                             gst_duplex_audio_src_get_type());
        gst_duplex_audio_ctrl_set_engine(&kFake);
        return true;
    }();
    (void)done;
}

class DuplexTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitGst();
        fake = &engine_;
    }
    void TearDown() override { fake = nullptr; }
    FakeEngine engine_;
};

GstElement* Make(const char* factory) {
    GstElement* e = gst_element_factory_make(factory, nullptr);
    EXPECT_NE(e, nullptr) << factory;
    return GST_ELEMENT(gst_object_ref_sink(e));
}

// A duplex element's ring buffer, created, opened and acquired for 48 kHz
// mono float, as the base classes do it.
struct Ring {
    GstElement* element = nullptr;
    GstAudioRingBuffer* rb = nullptr;

    explicit Ring(const char* factory) {
        element = Make(factory);
        rb = GST_IS_AUDIO_BASE_SINK(element)
                 ? gst_audio_base_sink_create_ringbuffer(GST_AUDIO_BASE_SINK(element))
                 : gst_audio_base_src_create_ringbuffer(GST_AUDIO_BASE_SRC(element));
        gst_object_ref(rb);
        gst_audio_ring_buffer_open_device(rb);
        GstCaps* caps = gst_caps_from_string(
            "audio/x-raw,format=F32LE,layout=interleaved,rate=48000,channels=1");
        // The base classes hand the ring buffer its own spec.
        GstAudioRingBufferSpec* spec = &rb->spec;
        spec->latency_time = 30000;
        spec->buffer_time = 300000;
        gst_audio_ring_buffer_parse_caps(spec, caps);
        EXPECT_TRUE(gst_audio_ring_buffer_acquire(rb, spec));
        gst_caps_unref(caps);
    }
    ~Ring() {
        gst_audio_ring_buffer_stop(rb);
        gst_audio_ring_buffer_release(rb);
        gst_audio_ring_buffer_close_device(rb);
        gst_object_unparent(GST_OBJECT(rb));
        gst_object_unref(rb);
        gst_object_unref(element);
    }
    void Start() {
        gst_audio_ring_buffer_set_flushing(rb, FALSE);
        gst_audio_ring_buffer_may_start(rb, TRUE);
        gst_audio_ring_buffer_start(rb);
    }
    DuplexAudioRingBuffer* duplex() const { return DUPLEX_AUDIO_RINGBUFFER(rb); }
    GstDuplexAudioCtrl* ctrl() const { return duplex()->ctrl; }
    void Commit(const std::vector<float>& v) {
        guint64 sample = 0;
        gint accum = 0;
        gst_audio_ring_buffer_commit(rb, &sample, (guint8*)v.data(), (gint)v.size(), (gint)v.size(),
                                     &accum);
    }
};

// ---- ring buffer layout and the data steps ----

TEST_F(DuplexTest, RingBufferSegmentsAreFixedByDirection) {
    Ring sink("duplexaudiosink");
    Ring src("duplexaudiosrc");
    // The element asked for 30 ms segments; the layout stays 10 ms.
    EXPECT_EQ(sink.rb->spec.segsize, 1920);
    EXPECT_EQ(sink.rb->spec.segtotal, 200);
    EXPECT_EQ(sink.rb->spec.seglatency, 2);
    EXPECT_EQ(src.rb->spec.segsize, 1920);
    EXPECT_EQ(src.rb->spec.segtotal, 50);
    EXPECT_EQ(src.rb->spec.seglatency, 1);
    EXPECT_EQ(gst_audio_ring_buffer_delay(sink.rb), 0u);
}

TEST_F(DuplexTest, MixHasOneColumnPerSinkWithPositionRowsFirst) {
    GstDuplexAudioCtrl* ctrl = gst_duplex_audio_ctrl_get();
    {
        // No sinks: one column of 483 zeros.
        gint columns = 0;
        gfloat* mix = gst_duplex_audio_ctrl_get_sinks_buffer_mix(ctrl, 480, &columns);
        EXPECT_EQ(columns, 1);
        for (int r = 0; r < 483; r++)
            ASSERT_EQ(mix[r], 0.0f) << r;
        g_free(mix);
    }
    Ring playing("duplexaudiosink");
    Ring idle("duplexaudiosink");
    std::vector<float> ramp(480);
    for (int i = 0; i < 480; i++)
        ramp[i] = static_cast<float>(i) / 480.0f;
    // No clock was handed over, so the duplex thread that the start wakes
    // keeps waiting for one and serves nothing.
    // The duplex thread's first settings refresh copies the element's
    // position into its ring buffer, at a moment of its own; both carry the
    // same position here.
    g_object_set(playing.element, "x", 1.5f, "y", -2.0f, "z", 3.0f, nullptr);
    playing.Start();
    playing.Commit(ramp);
    GST_OBJECT_LOCK(playing.rb);
    playing.duplex()->x = 1.5f;
    playing.duplex()->y = -2.0f;
    playing.duplex()->z = 3.0f;
    GST_OBJECT_UNLOCK(playing.rb);

    gint columns = 0;
    gfloat* mix = gst_duplex_audio_ctrl_get_sinks_buffer_mix(ctrl, 480, &columns);
    ASSERT_EQ(columns, 2);
    EXPECT_EQ(mix[0 * 2 + 0], 1.5f);
    EXPECT_EQ(mix[1 * 2 + 0], -2.0f);
    EXPECT_EQ(mix[2 * 2 + 0], 3.0f);
    for (int i = 0; i < 480; i++) {
        ASSERT_EQ(mix[(3 + i) * 2 + 0], ramp[i]) << i;
        // The sink that is not started gives a silent column at 0, 0, 0.
        ASSERT_EQ(mix[(3 + i) * 2 + 1], 0.0f) << i;
    }
    EXPECT_EQ(mix[1], 0.0f);
    g_free(mix);
    // The segment was consumed and cleared.
    EXPECT_EQ(g_atomic_int_get(&playing.rb->segdone), 1);
    for (int i = 0; i < 480; i++)
        ASSERT_EQ(reinterpret_cast<float*>(playing.rb->memory)[i], 0.0f);
    gst_duplex_audio_ctrl_unref(ctrl);
}

TEST_F(DuplexTest, EverySourceReceivesTheMicrophoneSegment) {
    Ring a("duplexaudiosrc");
    Ring b("duplexaudiosrc");
    a.Start();
    b.Start();
    std::vector<float> mic(480);
    for (int i = 0; i < 480; i++)
        mic[i] = 0.25f - static_cast<float>(i) / 1000.0f;
    gst_duplex_audio_ctrl_set_src_buffers(a.ctrl(), mic.data(), 480);
    for (Ring* r : {&a, &b}) {
        EXPECT_EQ(g_atomic_int_get(&r->rb->segdone), 1);
        EXPECT_EQ(memcmp(r->rb->memory, mic.data(), 1920), 0);
    }
}

TEST_F(DuplexTest, ARingBufferAcquiredAgainIsServedAgain) {
    Ring src("duplexaudiosrc");
    gst_audio_ring_buffer_release(src.rb);
    // Removing it twice leaves the controller's references alone.
    gst_duplex_audio_ctrl_remove_src_ringbuffer(src.ctrl(), src.duplex());
    GstCaps* caps =
        gst_caps_from_string("audio/x-raw,format=F32LE,layout=interleaved,rate=48000,channels=1");
    gst_audio_ring_buffer_parse_caps(&src.rb->spec, caps);
    gst_caps_unref(caps);
    ASSERT_TRUE(gst_audio_ring_buffer_acquire(src.rb, &src.rb->spec));
    src.Start();
    std::vector<float> mic(480, 0.5f);
    gst_duplex_audio_ctrl_set_src_buffers(src.ctrl(), mic.data(), 480);
    EXPECT_EQ(g_atomic_int_get(&src.rb->segdone), 1);
}

// ---- the cycle on a test clock ----

// A started ring buffer (a source's, unless told) whose duplex thread runs
// on a test clock.
struct Cycling {
    GstClock* clock;
    Ring ring;
    explicit Cycling(FakeEngine* engine, const char* factory = "duplexaudiosrc")
        : clock(gst_test_clock_new()), ring(factory) {
        gst_duplex_audio_ctrl_set_clock(ring.ctrl(), clock);
        ring.Start();
        // Wait for the engine thread to take commands, then for cycle 0.
        while (!gst_duplex_audio_ctrl_is_engine_ready(ring.ctrl()))
            g_usleep(1000);
        gst_test_clock_wait_for_next_pending_id(GST_TEST_CLOCK(clock), nullptr);
        (void)engine;
    }
    ~Cycling() {
        gst_audio_ring_buffer_stop(ring.rb);
        gst_object_unref(clock);
    }
    GstTestClock* test() const { return GST_TEST_CLOCK(clock); }
    // Releases `n` waiting cycles and waits until the thread waits again.
    void Crank(int n) {
        for (int i = 0; i < n; i++)
            gst_test_clock_crank(test());
        gst_test_clock_wait_for_next_pending_id(test(), nullptr);
    }
};

TEST_F(DuplexTest, FirstErrorPollAfterHundredCycles) {
    Cycling c(&engine_);
    c.Crank(99);
    EXPECT_EQ(gst_duplex_audio_ctrl_get_cycle_count(c.ring.ctrl()), 99u);
    {
        std::lock_guard<std::mutex> g(engine_.lock);
        EXPECT_EQ(engine_.process_calls, 99);
        EXPECT_EQ(engine_.error_polls, 0);
        EXPECT_EQ(engine_.last_channels, 1);
        EXPECT_EQ(engine_.last_offset, 3);
    }
    c.Crank(1);
    std::lock_guard<std::mutex> g(engine_.lock);
    EXPECT_EQ(engine_.error_polls, 1);
}

TEST_F(DuplexTest, UseFlagsFollowTheSourcesAndDelaysComeBack) {
    Cycling c(&engine_);
    g_object_set(c.ring.element, "enable-aec", FALSE, nullptr);
    c.Crank(2);
    {
        std::lock_guard<std::mutex> g(engine_.lock);
        EXPECT_EQ(engine_.last_use_aec, 0);
    }
    // Recomputed at every refresh: a flag cleared once does not stay so.
    g_object_set(c.ring.element, "enable-aec", TRUE, nullptr);
    c.Crank(2);
    {
        std::lock_guard<std::mutex> g(engine_.lock);
        EXPECT_EQ(engine_.last_use_aec, 1);
    }
    gfloat micdelay = 0;
    g_object_get(c.ring.element, "micdelay", &micdelay, nullptr);
    EXPECT_EQ(micdelay, 33.0f);
}

// The settings refresh brings the started elements' properties to the
// engine every cycle: each sink's position to its ring buffer and to its
// column of the mix, the device names to the settings block.
TEST_F(DuplexTest, RefreshBringsTheElementsSettingsToTheRingBuffersAndTheMix) {
    Cycling c(&engine_);
    Ring a("duplexaudiosink");
    Ring b("duplexaudiosink");
    a.Start();
    b.Start();
    struct Step {
        gfloat a[3], b[3];
        const char* speaker;
        const char* mic;
    } steps[] = {
        {{7.0f, 8.0f, 9.0f}, {-1.5f, 0.25f, 1e6f}, "Speaker A", "Mic"},
        {{0.0f, -3.0f, 2.5f}, {4.0f, 5.0f, 6.0f}, "Speaker B", ""},
    };
    for (const Step& k : steps) {
        SCOPED_TRACE(k.speaker);
        // The last sink's name is the playout device's.
        g_object_set(a.element, "x", k.a[0], "y", k.a[1], "z", k.a[2], nullptr);
        g_object_set(b.element, "x", k.b[0], "y", k.b[1], "z", k.b[2], "device-name", k.speaker,
                     nullptr);
        g_object_set(c.ring.element, "device-name", k.mic, nullptr);
        c.Crank(1);
        for (const auto& [ring, want] : {std::make_pair(&a, k.a), std::make_pair(&b, k.b)}) {
            GST_OBJECT_LOCK(ring->rb);
            const gfloat got[3] = {ring->duplex()->x, ring->duplex()->y, ring->duplex()->z};
            GST_OBJECT_UNLOCK(ring->rb);
            for (int r = 0; r < 3; r++)
                EXPECT_EQ(got[r], want[r]) << r;
        }
        std::lock_guard<std::mutex> g(engine_.lock);
        ASSERT_EQ(engine_.last_channels, 2);
        ASSERT_EQ(engine_.last_mix.size(), 483u * 2);
        for (int r = 0; r < 3; r++) {
            EXPECT_EQ(engine_.last_mix[r * 2 + 0], k.a[r]) << r;
            EXPECT_EQ(engine_.last_mix[r * 2 + 1], k.b[r]) << r;
        }
        EXPECT_EQ(engine_.playout_name, k.speaker);
        EXPECT_EQ(engine_.capture_name, k.mic);
    }
    gst_audio_ring_buffer_stop(a.rb);
    gst_audio_ring_buffer_stop(b.rb);
}

// Whether a thread sleeps on `mutex`: on Linux, GLib's mutex word holds 2
// once a thread found the mutex taken and waits for it.
bool SomeoneWaitsFor(GMutex* mutex) {
    return g_atomic_int_get(reinterpret_cast<gint*>(&mutex->i[0])) == 2;
}

// Stopping the last started ring buffer joins the duplex thread. GStreamer
// holds a sink's object lock while it starts the sink's ring buffer, and an
// application may hold an element's lock while it stops one: the duplex
// thread, which reads and writes the elements' settings every cycle, must
// not wait for that lock. A cycle runs while the element's lock is held (the
// thread either waits for the lock or has left the element's settings to a
// later cycle); a stop of the ring buffer then returns.
TEST_F(DuplexTest, StoppingTheLastRingBufferWithItsElementLocked) {
    // A setting of the element changed while its lock is held, and the
    // engine's view of it.
    const struct {
        const char* factory;
        const char* property;
        gboolean value;
        int AudioIOSettings::*field;
    } rows[] = {{"duplexaudiosrc", "enable-aec", FALSE, &AudioIOSettings::use_aec},
                {"duplexaudiosink", "use-test-device", TRUE, &AudioIOSettings::use_test_device}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.factory);
        Cycling c(&engine_, row.factory);
        GstElement* element = c.ring.element;
        GMutex* lock = GST_OBJECT_GET_LOCK(element);
        auto changed = [&] {
            std::lock_guard<std::mutex> g(engine_.lock);
            return engine_.last_settings.*row.field == row.value;
        };
        // Releases one cycle with the element's lock held, and waits until the
        // thread waits for the lock or has finished the cycle without it.
        auto cycle_while_locked = [&] {
            const guint32 before = gst_duplex_audio_ctrl_get_cycle_count(c.ring.ctrl());
            GST_OBJECT_LOCK(element);
            gst_test_clock_crank(c.test());
            while (!SomeoneWaitsFor(lock) &&
                   gst_duplex_audio_ctrl_get_cycle_count(c.ring.ctrl()) == before)
                g_usleep(1000);
            return !SomeoneWaitsFor(lock);
        };
        g_object_set(element, row.property, row.value, nullptr);
        if (cycle_while_locked()) {
            // The settings the thread could not read come with a later cycle.
            EXPECT_FALSE(changed());
            GST_OBJECT_UNLOCK(element);
            gst_test_clock_wait_for_next_pending_id(c.test(), nullptr);
            c.Crank(1);
            EXPECT_TRUE(changed());
            cycle_while_locked();
        }
        std::promise<void> stopped;
        std::thread stopper([&] {
            gst_audio_ring_buffer_stop(c.ring.rb);
            stopped.set_value();
        });
        // Far beyond what a stop takes on a loaded machine.
        const bool returned =
            stopped.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        GST_OBJECT_UNLOCK(element);
        stopper.join();
        EXPECT_TRUE(returned) << "the stop waited for a duplex thread that waited for the lock";
        EXPECT_FALSE(gst_duplex_audio_ctrl_is_running(c.ring.ctrl()));
    }
}

struct StatsLines {
    std::mutex lock;
    std::vector<std::string> lines;
};

void CollectStats(GstDebugCategory* category, GstDebugLevel, const gchar*, const gchar*, gint,
                  GObject*, GstDebugMessage* message, gpointer data) {
    if (strcmp(gst_debug_category_get_name(category), "duplex_audio_stats") != 0)
        return;
    auto* stats = static_cast<StatsLines*>(data);
    std::lock_guard<std::mutex> g(stats->lock);
    stats->lines.push_back(gst_debug_message_get(message));
}

TEST_F(DuplexTest, StatisticsHeaderComesBeforeTheFirstCycleLine) {
    StatsLines stats;
    gst_debug_set_threshold_for_name("duplex_audio_stats", GST_LEVEL_DEBUG);
    gst_debug_add_log_function(CollectStats, &stats, nullptr);
    {
        Cycling c(&engine_);
        c.Crank(3);
    }
    gst_debug_remove_log_function_by_data(&stats);
    gst_debug_unset_threshold_for_name("duplex_audio_stats");
    std::lock_guard<std::mutex> g(stats.lock);
    ASSERT_GE(stats.lines.size(), 3u);
    EXPECT_EQ(stats.lines[0].rfind("duplex_audio_stats (headers):\tloop_number\t", 0), 0u);
    EXPECT_EQ(stats.lines[1].rfind("duplex_audio_stats:\t0\t", 0), 0u) << stats.lines[1];
    EXPECT_EQ(stats.lines[2].rfind("duplex_audio_stats:\t1\t", 0), 0u) << stats.lines[2];
    // Fifteen fields after the category name, each after a tab.
    EXPECT_EQ(std::count(stats.lines[1].begin(), stats.lines[1].end(), '\t'), 15);
}

// With SKELDA_AUDIO_SYNC_DEBUG set when the controller is created, every
// cycle writes its clock time after the wait to the trace file in the
// working directory.
TEST_F(DuplexTest, SyncTraceHasTheClockTimeOfEveryCycle) {
    gchar* dir = g_dir_make_tmp("duplex-trace-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    gchar* cwd = g_get_current_dir();
    ASSERT_EQ(g_chdir(dir), 0);
    g_setenv("SKELDA_AUDIO_SYNC_DEBUG", "", TRUE);
    {
        Cycling c(&engine_);
        g_unsetenv("SKELDA_AUDIO_SYNC_DEBUG");
        c.Crank(3);
    }
    gchar* text = nullptr;
    EXPECT_TRUE(g_file_get_contents("duplexaudioctrl_sync_debug.txt", &text, nullptr, nullptr));
    // Cycles 0 to 2 ran; the fourth waits.
    EXPECT_STREQ(text, "0\n10000000\n20000000\n");
    g_free(text);
    g_remove("duplexaudioctrl_sync_debug.txt");
    g_chdir(cwd);
    g_rmdir(dir);
    g_free(cwd);
    g_free(dir);
}

TEST_F(DuplexTest, StopReturnsWhileTheThreadWaitsOnTheClock) {
    Cycling c(&engine_);
    EXPECT_TRUE(gst_duplex_audio_ctrl_is_running(c.ring.ctrl()));
    gst_audio_ring_buffer_stop(c.ring.rb);
    EXPECT_FALSE(gst_duplex_audio_ctrl_is_running(c.ring.ctrl()));
}

TEST_F(DuplexTest, LateCyclesBeyondTheThresholdSkipTheEngine) {
    // The waiting cycle is released this late; the next cycles then run
    // back to back until one has to wait again.
    struct Case {
        GstClockTime late;
        guint32 cycles;
        int processed;
    } cases[] = {
        {30000000, 3, 3}, // cycle 1 is exactly 20 ms late: processed; 2 at 10 ms
        {30000001, 4, 3}, // cycle 1 one nanosecond more: skipped; 2 and 3 processed
        {55000000, 6, 3}, // cycles 1 to 3 (45, 35, 25 ms) skipped; 4 and 5 processed
    };
    for (const Case& k : cases) {
        Cycling c(&engine_);
        int before = 0;
        {
            std::lock_guard<std::mutex> g(engine_.lock);
            before = engine_.process_calls;
        }
        const GstClockTime target = gst_duplex_audio_ctrl_get_start_time(c.ring.ctrl());
        gst_test_clock_set_time(c.test(), target + k.late);
        gst_test_clock_process_next_clock_id(c.test());
        gst_test_clock_wait_for_next_pending_id(c.test(), nullptr);
        EXPECT_EQ(gst_duplex_audio_ctrl_get_cycle_count(c.ring.ctrl()), k.cycles) << k.late;
        std::lock_guard<std::mutex> g(engine_.lock);
        EXPECT_EQ(engine_.process_calls - before, k.processed) << k.late;
    }
}

TEST(DuplexLateThreshold, EnvironmentText) {
    struct Case {
        const char* text;
        gint64 threshold;
    } cases[] = {
        {nullptr, 20000000}, {"30000000", 30000000}, {"0", 0}, {"-5", -5},
        {"soon", 0},         {"12ms", 12},
    };
    for (const Case& k : cases)
        EXPECT_EQ(gst_duplex_audio_ctrl_parse_late_threshold(k.text), k.threshold)
            << (k.text ? k.text : "(unset)");
}

// ---- device errors ----

struct ErrorSeen {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<std::string> errors;
    std::string device;
    guint platform = 0;
    DuplexAudioRingBuffer* rb = nullptr;
    bool stop_ring = false;
};

void OnDeviceError(GstElement*, GstStructure* info, gpointer data) {
    auto* seen = static_cast<ErrorSeen*>(data);
    // A handler may reach into the controller's lists: they are not locked
    // while it runs.
    if (seen->rb != nullptr && seen->stop_ring)
        gst_audio_ring_buffer_stop(GST_AUDIO_RING_BUFFER(seen->rb));
    else if (seen->rb != nullptr)
        gst_duplex_audio_ctrl_remove_src_ringbuffer(seen->rb->ctrl, seen->rb);
    std::lock_guard<std::mutex> g(seen->lock);
    seen->errors.push_back(gst_structure_get_string(info, "error"));
    seen->device = gst_structure_get_string(info, "device-name");
    gst_structure_get_uint(info, "platform-error", &seen->platform);
    seen->cv.notify_all();
}

// Starts a source whose capture device fails to open, on the test clock, and
// waits for the engine.
void StartFailingSource(Ring& src, ErrorSeen& seen, GstClock* clock) {
    g_object_set(src.element, "device-name", "please_return_false", nullptr);
    g_signal_connect(src.element, "audio-device-error", G_CALLBACK(OnDeviceError), &seen);
    gst_duplex_audio_ctrl_set_clock(src.ctrl(), clock);
    src.Start();
    while (!gst_duplex_audio_ctrl_is_engine_ready(src.ctrl()))
        g_usleep(1000);
}

TEST_F(DuplexTest, FailedCaptureOpenIsSignalledOnceOnTheSources) {
    GstClock* clock = gst_test_clock_new();
    Ring src("duplexaudiosrc");
    ErrorSeen seen;
    seen.rb = src.duplex();
    StartFailingSource(src, seen, clock);
    for (int i = 0; i < 250; i++)
        gst_test_clock_crank(GST_TEST_CLOCK(clock));
    gst_test_clock_wait_for_next_pending_id(GST_TEST_CLOCK(clock), nullptr);
    {
        std::lock_guard<std::mutex> g(seen.lock);
        ASSERT_EQ(seen.errors.size(), 1u);
        EXPECT_EQ(seen.errors[0], "open-failed");
        EXPECT_EQ(seen.device, "please_return_false");
        EXPECT_EQ(seen.platform, 2147942402u);
    }
    gst_audio_ring_buffer_stop(src.rb);
    gst_object_unref(clock);
}

TEST_F(DuplexTest, AHandlerMayStopItsElement) {
    GstClock* clock = gst_test_clock_new();
    Ring src("duplexaudiosrc");
    ErrorSeen seen;
    seen.rb = src.duplex();
    seen.stop_ring = true;
    StartFailingSource(src, seen, clock);
    // The stop inside the handler ends the duplex thread after cycle 100.
    for (int i = 0; i < 100; i++)
        gst_test_clock_crank(GST_TEST_CLOCK(clock));
    std::unique_lock<std::mutex> g(seen.lock);
    seen.cv.wait(g, [&] { return !seen.errors.empty(); });
    EXPECT_FALSE(gst_duplex_audio_ctrl_is_running(src.ctrl()));
    g.unlock();
    // Started again, a new duplex thread runs.
    src.Start();
    EXPECT_TRUE(gst_duplex_audio_ctrl_is_running(src.ctrl()));
    gst_test_clock_crank(GST_TEST_CLOCK(clock));
    gst_audio_ring_buffer_stop(src.rb);
    gst_object_unref(clock);
}

// A device-error handler that stops its element runs on the duplex thread,
// while another thread may be stopping that thread: holding the controller
// mutex, waiting for the thread to end. The handler's stop must not wait for
// that mutex.
TEST_F(DuplexTest, AHandlerStopsItsElementWhileAnotherThreadStopsTheDuplexThread) {
    GstClock* clock = gst_test_clock_new();
    Ring src("duplexaudiosrc");
    struct Race {
        DuplexAudioRingBuffer* rb;
        std::promise<void> entered;
    } race{src.duplex(), {}};
    g_signal_connect(src.element, "audio-device-error",
                     G_CALLBACK(+[](GstElement*, GstStructure*, gpointer data) {
                         auto* r = static_cast<Race*>(data);
                         r->entered.set_value();
                         // Until the other thread's stop holds the mutex and
                         // waits for this thread.
                         while (gst_duplex_audio_ctrl_is_running(r->rb->ctrl))
                             g_usleep(1000);
                         gst_audio_ring_buffer_stop(GST_AUDIO_RING_BUFFER(r->rb));
                     }),
                     &race);
    g_object_set(src.element, "device-name", "please_return_false", nullptr);
    gst_duplex_audio_ctrl_set_clock(src.ctrl(), clock);
    src.Start();
    while (!gst_duplex_audio_ctrl_is_engine_ready(src.ctrl()))
        g_usleep(1000);
    // The error poll after cycle 100 runs the handler.
    for (int i = 0; i < 100; i++)
        gst_test_clock_crank(GST_TEST_CLOCK(clock));
    ASSERT_EQ(race.entered.get_future().wait_for(std::chrono::seconds(60)),
              std::future_status::ready);
    std::promise<void> stopped;
    std::thread stopper([&] {
        gst_duplex_audio_ctrl_stop(src.ctrl());
        stopped.set_value();
    });
    if (stopped.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the stop and the handler wait for each other";
        std::fflush(nullptr);
        std::_Exit(1); // nothing can end either thread
    }
    stopper.join();
    EXPECT_FALSE(gst_duplex_audio_ctrl_is_running(src.ctrl()));
    gst_object_unref(clock);
}

// The bus warnings of one source element's pipeline.
std::vector<GstMessage*> TakeWarnings(GstElement* pipeline) {
    std::vector<GstMessage*> warnings;
    GstBus* bus = gst_element_get_bus(pipeline);
    while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING))
        warnings.push_back(m);
    gst_object_unref(bus);
    return warnings;
}

std::string WarningText(GstMessage* m) {
    GError* error = nullptr;
    gst_message_parse_warning(m, &error, nullptr);
    std::string text = error->message;
    g_error_free(error);
    return text;
}

// A device that keeps failing is signalled at every retry, but warned about
// on the bus once, with the signal's structure as the warning's details;
// once it has worked, a new failure is warned about again.
TEST_F(DuplexTest, OneBusWarningPerDeviceFailure) {
    GstClock* clock = gst_test_clock_new();
    GstElement* pipeline = gst_pipeline_new(nullptr);
    Ring src("duplexaudiosrc");
    gst_bin_add(GST_BIN(pipeline), src.element);
    ErrorSeen seen;
    g_object_set(src.element, "device-name", "flaky", nullptr);
    g_signal_connect(src.element, "audio-device-error", G_CALLBACK(OnDeviceError), &seen);
    gst_duplex_audio_ctrl_set_clock(src.ctrl(), clock);
    src.Start();
    while (!gst_duplex_audio_ctrl_is_engine_ready(src.ctrl()))
        g_usleep(1000);
    auto crank = [&](int n) {
        for (int i = 0; i < n; i++)
            gst_test_clock_crank(GST_TEST_CLOCK(clock));
        gst_test_clock_wait_for_next_pending_id(GST_TEST_CLOCK(clock), nullptr);
    };
    auto signals = [&] {
        std::lock_guard<std::mutex> g(seen.lock);
        return seen.errors.size();
    };

    // Failed opens at cycles 0, 201 and 401, reported at the polls after.
    crank(500);
    EXPECT_EQ(signals(), 3u);
    std::vector<GstMessage*> warnings = TakeWarnings(pipeline);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(GST_MESSAGE_SRC(warnings[0]), GST_OBJECT(src.element));
    EXPECT_NE(WarningText(warnings[0]).find("capture device \"flaky\""), std::string::npos)
        << WarningText(warnings[0]);
    const GstStructure* details = nullptr;
    gst_message_parse_warning_details(warnings[0], &details);
    ASSERT_NE(details, nullptr);
    EXPECT_STREQ(gst_structure_get_string(details, "error"), "open-failed");
    for (GstMessage* m : warnings)
        gst_message_unref(m);

    // It opens at cycle 601; the poll at 700 finds it working.
    {
        std::lock_guard<std::mutex> g(engine_.lock);
        engine_.flaky_fails = false;
    }
    crank(200);
    EXPECT_EQ(signals(), 3u);
    EXPECT_TRUE(TakeWarnings(pipeline).empty());

    // It stops responding: a new failure.
    {
        std::lock_guard<std::mutex> g(engine_.lock);
        engine_.break_flaky = true;
    }
    crank(100);
    EXPECT_EQ(signals(), 4u);
    warnings = TakeWarnings(pipeline);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(WarningText(warnings[0]).find("stopped working"), std::string::npos);
    for (GstMessage* m : warnings)
        gst_message_unref(m);

    gst_audio_ring_buffer_stop(src.rb);
    gst_bin_remove(GST_BIN(pipeline), src.element);
    gst_object_unref(pipeline);
    gst_object_unref(clock);
}

TEST(DuplexErrorInfo, KindsAndFields) {
    struct Case {
        int error;
        const char* name;
    } cases[] = {{1, "open-failed"}, {2, "unresponsive"}, {3, "unspecified"}, {-1, "unspecified"}};
    for (const Case& k : cases) {
        audio_error_record r;
        memset(&r, 0, sizeof r);
        r.error = k.error;
        r.error_severity = 1;
        audio_copy_text(r.device_name, sizeof r.device_name, "Mic");
        GstStructure* s = gst_duplex_audio_ctrl_error_info(&r);
        EXPECT_STREQ(gst_structure_get_name(s), "AudioDeviceErrorInfo");
        EXPECT_STREQ(gst_structure_get_string(s, "error"), k.name);
        guint severity = 0;
        EXPECT_TRUE(gst_structure_get_uint(s, "error-severity", &severity));
        EXPECT_EQ(severity, 1u);
        EXPECT_STREQ(gst_structure_get_string(s, "device-name"), "Mic");
        EXPECT_STREQ(gst_structure_get_string(s, "error-details"), "");
        gst_structure_free(s);
    }
}

// ---- element properties ----

GstClockTime RenderDelay(GstElement* sink) {
    return gst_base_sink_get_render_delay(GST_BASE_SINK(sink));
}

TEST_F(DuplexTest, SpeakerDelayMovesTheRenderDelayInStepsOverTenMilliseconds) {
    GstElement* sink = Make("duplexaudiosink");
    gfloat delay = 0;
    g_object_get(sink, "speakerdelay", &delay, nullptr);
    EXPECT_EQ(delay, 20.0f);
    EXPECT_EQ(RenderDelay(sink), 20 * GST_MSECOND);
    struct Step {
        gfloat set;
        GstClockTime render;
    } steps[] = {{25, 20 * GST_MSECOND}, {31, 31 * GST_MSECOND},       {30, 31 * GST_MSECOND},
                 {41, 31 * GST_MSECOND}, {41.5f, 41500 * GST_USECOND}, {0, 0}};
    for (const Step& s : steps) {
        g_object_set(sink, "speakerdelay", s.set, nullptr);
        EXPECT_EQ(RenderDelay(sink), s.render) << s.set;
    }
    gst_object_unref(sink);
}

// The engine's speaker delay estimate comes back into "speakerdelay" every
// cycle and moves the render delay (45 ms from the fake engine) from the
// next buffer the sink renders: the duplex thread leaves the move to the
// sink's streaming thread, since the base class takes the sink's lock for
// it.
TEST_F(DuplexTest, EngineSpeakerDelayMovesTheRenderDelay) {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* in = GST_ELEMENT(gst_object_ref(g_object_new(GST_TYPE_APP_SRC, nullptr)));
    GstElement* out = Make("duplexaudiosink");
    GstCaps* caps =
        gst_caps_from_string("audio/x-raw,format=F32LE,layout=interleaved,rate=48000,channels=1");
    g_object_set(in, "format", GST_FORMAT_TIME, "caps", caps, nullptr);
    gst_caps_unref(caps);
    gst_bin_add_many(GST_BIN(pipeline), in, out, nullptr);
    ASSERT_TRUE(gst_element_link(in, out));
    auto push = [&] {
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 1920, nullptr);
        gst_buffer_memset(buffer, 0, 0, 1920);
        gst_app_src_push_buffer(GST_APP_SRC(in), buffer);
    };
    // Polls `done` until it holds or a limit far beyond a loaded machine's.
    auto eventually = [](const std::function<bool()>& done) {
        const gint64 limit = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
        while (!done() && g_get_monotonic_time() < limit)
            g_usleep(1000);
        return done();
    };
    EXPECT_EQ(RenderDelay(out), 20 * GST_MSECOND);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    push();
    EXPECT_TRUE(eventually([&] {
        gfloat delay = 0;
        g_object_get(out, "speakerdelay", &delay, nullptr);
        return delay == 45.0f;
    }));
    push();
    EXPECT_TRUE(eventually([&] { return RenderDelay(out) == 45 * GST_MSECOND; }))
        << RenderDelay(out);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(in);
    gst_object_unref(out);
    gst_object_unref(pipeline);
}

TEST_F(DuplexTest, NewElementsStartWithTheirDefaults) {
    GstElement* src = Make("duplexaudiosrc");
    GstElement* sink = Make("duplexaudiosink");
    gchar* name = nullptr;
    gchar* converse = nullptr;
    gfloat micgain = 0, speakergain = -1, micdelay = 0;
    gboolean aec = FALSE, running = TRUE;
    g_object_get(src, "device-name", &name, "converse-device-name", &converse, "micgain", &micgain,
                 "micdelay", &micdelay, "enable-aec", &aec, nullptr);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(converse, nullptr);
    EXPECT_EQ(micgain, 1.0f);
    EXPECT_EQ(micdelay, 40.0f);
    EXPECT_TRUE(aec);
    g_free(name);
    g_object_get(sink, "device-name", &name, "speakergain", &speakergain, "is-thread-running",
                 &running, nullptr);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(speakergain, 0.0f);
    EXPECT_FALSE(running);
    g_free(name);
    gst_object_unref(src);
    gst_object_unref(sink);
}

TEST_F(DuplexTest, TestParamsAreSharedByAllDuplexElements) {
    GstElement* src = Make("duplexaudiosrc");
    GstElement* sink = Make("duplexaudiosink");
    GstStructure* params = gst_structure_new("params", "fail-open", G_TYPE_INT, 2, nullptr);
    g_object_set(src, "test-params", params, nullptr);
    gst_structure_free(params);
    GstStructure* read = nullptr;
    g_object_get(sink, "test-params", &read, nullptr);
    ASSERT_NE(read, nullptr);
    gint value = 0;
    EXPECT_TRUE(gst_structure_get_int(read, "fail-open", &value));
    EXPECT_EQ(value, 2);
    gst_structure_free(read);
    g_object_set(sink, "test-params", nullptr, nullptr);
    g_object_get(src, "test-params", &read, nullptr);
    EXPECT_EQ(read, nullptr);
    gst_object_unref(src);
    gst_object_unref(sink);
}

TEST_F(DuplexTest, ProbedDeviceNamesPutTheDefaultFirst) {
    GstElement* src = Make("duplexaudiosrc");
    GstElement* sink = Make("duplexaudiosink");
    GValueArray* names =
        ruvo_property_probe_get_values_name(RUVO_PROPERTY_PROBE(src), "device-name");
    ASSERT_NE(names, nullptr);
    std::vector<std::string> got;
    for (guint i = 0; i < names->n_values; i++)
        got.push_back(g_value_get_string(g_value_array_get_nth(names, i)));
    g_value_array_free(names);
    EXPECT_EQ(got, (std::vector<std::string>{"Mic B", "Mic A", "Mic C"}));
    names = ruvo_property_probe_get_values_name(RUVO_PROPERTY_PROBE(sink), "device-name");
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(names->n_values, 1u);
    g_value_array_free(names);
    EXPECT_EQ(ruvo_property_probe_get_values_name(RUVO_PROPERTY_PROBE(sink), "x"), nullptr);
    g_object_set(src, "use-test-device", TRUE, nullptr);
    EXPECT_EQ(ruvo_property_probe_get_values_name(RUVO_PROPERTY_PROBE(src), "device-name"),
              nullptr);
    gst_object_unref(src);
    gst_object_unref(sink);
}

// ---- pipelines on the system clock ----

struct Pipeline {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* src = gst_element_factory_make("duplexaudiosrc", nullptr);
    GstElement* appsink = GST_ELEMENT(g_object_new(GST_TYPE_APP_SINK, nullptr));
    Pipeline() {
        g_object_set(appsink, "sync", FALSE, nullptr);
        gst_bin_add_many(GST_BIN(pipeline), src, appsink, nullptr);
        EXPECT_TRUE(gst_element_link(src, appsink));
    }
    ~Pipeline() {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
    void Play() { gst_element_set_state(pipeline, GST_STATE_PLAYING); }
};

// How far the source's ring buffer was ahead of the segment each buffer was
// read from, in segments, as the buffer left the source (by its sample
// offset): a reader a whole ring behind reads silence, or a segment the
// controller is overwriting, which is the ring's design and no fault.
struct ReaderLag {
    std::mutex lock;
    std::map<guint64, gint> by_offset;
    gint segments = 0; // in the ring
    gint ring_segments() {
        std::lock_guard<std::mutex> g(lock);
        return segments;
    }
    gint lag(guint64 offset) {
        std::lock_guard<std::mutex> g(lock);
        const auto it = by_offset.find(offset);
        return it != by_offset.end() ? it->second : -1;
    }
};

GstPadProbeReturn RecordReaderLag(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    GstAudioRingBuffer* rb = GST_AUDIO_BASE_SRC(GST_PAD_PARENT(pad))->ringbuffer;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const gint written = g_atomic_int_get(&rb->segdone) - rb->segbase;
    const gint read = static_cast<gint>(GST_BUFFER_OFFSET(buffer) / rb->samples_per_seg);
    auto* lags = static_cast<ReaderLag*>(data);
    std::lock_guard<std::mutex> g(lags->lock);
    lags->by_offset[GST_BUFFER_OFFSET(buffer)] = written - read;
    lags->segments = rb->spec.segtotal;
    return GST_PAD_PROBE_OK;
}

TEST_F(DuplexTest, TestDeviceSourceGivesTenMillisecondBuffersOfTheTone) {
    // The probe's record outlives the pipeline, whose streaming thread may
    // push a buffer until the pipeline is stopped.
    ReaderLag lags;
    // No cycle is skipped on a loaded machine, so that the tone has no gaps.
    g_setenv("ZELMOR_AUDIO_SKIP_PROCESS_WHEN_LATE_NANOSECONDS", "0", TRUE);
    Pipeline p;
    g_unsetenv("ZELMOR_AUDIO_SKIP_PROCESS_WHEN_LATE_NANOSECONDS");
    g_object_set(p.src, "use-test-device", TRUE, nullptr);
    GstPad* pad = gst_element_get_static_pad(p.src, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, RecordReaderLag, &lags, nullptr);
    gst_object_unref(pad);
    p.Play();
    // A reader that falls a whole ring (half a second) behind loses
    // segments; the base class then resumes at the newest one and marks the
    // buffer as a discontinuity. Every buffer's time follows its sample
    // offset. Each 10 ms buffer holds eight whole periods of the tone, so it
    // is measured buffer by buffer, up to 50 buffers of the tone, within ten
    // seconds of the source's (a source always read late, or never giving
    // the tone, fails here, not at the test's time limit).
    constexpr int kMostBuffers = 1000;
    GstClockTime last_pts = GST_CLOCK_TIME_NONE;
    guint64 last_offset = 0;
    int toned = 0;
    int late = 0;
    int i = 0;
    for (; toned < 50 && i < kMostBuffers; i++) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(p.appsink), 60 * GST_SECOND);
        ASSERT_NE(sample, nullptr) << i;
        GstBuffer* buf = gst_sample_get_buffer(sample);
        ASSERT_EQ(gst_buffer_get_size(buf), 1920u);
        EXPECT_EQ(GST_BUFFER_DURATION(buf), 10 * GST_MSECOND);
        const guint64 offset = GST_BUFFER_OFFSET(buf);
        if (GST_CLOCK_TIME_IS_VALID(last_pts)) {
            if (GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DISCONT))
                EXPECT_GT(offset, last_offset + 480) << i;
            else
                EXPECT_EQ(offset, last_offset + 480) << i;
            EXPECT_EQ(GST_BUFFER_PTS(buf) - last_pts,
                      gst_util_uint64_scale_int(offset - last_offset, GST_SECOND, 48000))
                << i;
        }
        last_pts = GST_BUFFER_PTS(buf);
        last_offset = offset;
        std::vector<float> v(480);
        gst_buffer_extract(buf, 0, v.data(), 1920);
        gst_sample_unref(sample);
        const bool silent = std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
        // Silence until the engine is ready, then the tone.
        if (toned == 0 && silent)
            continue;
        const gint lag = lags.lag(offset);
        ASSERT_GE(lag, 1) << i;
        if (lag >= lags.ring_segments()) {
            late++;
            continue;
        }
        EXPECT_FALSE(silent) << i << " (the reader was " << lag << " segments behind)";
        toned++;
        const ToneFit fit = FitTone(v.data(), 480, 800.0, 48000.0);
        EXPECT_NEAR(fit.amplitude, 0.5, 0.01) << i;
        EXPECT_LT(fit.thd_n_db(), -60.0) << i;
    }
    std::printf("%d buffers of the tone, %d read a whole ring late\n", toned, late);
    ASSERT_EQ(toned, 50) << "in " << i << " buffers: " << late
                         << " read a whole ring late, the others silent";
    std::lock_guard<std::mutex> g(engine_.lock);
    EXPECT_EQ(engine_.created_with_test_device, 1);
}

TEST_F(DuplexTest, FailingCaptureDeviceNameEmitsOpenFailed) {
    ErrorSeen seen; // outlives the pipeline: the device is retried until it stops
    Pipeline p;
    g_object_set(p.src, "use-test-device", TRUE, "device-name", "please_return_false", nullptr);
    g_signal_connect(p.src, "audio-device-error", G_CALLBACK(OnDeviceError), &seen);
    p.Play();
    std::unique_lock<std::mutex> g(seen.lock);
    seen.cv.wait(g, [&] { return !seen.errors.empty(); });
    EXPECT_EQ(seen.errors[0], "open-failed");
}

// GStreamer holds an element's object lock around calls that reach its
// ring buffer's start or stop, which take the controller's list locks;
// the duplex thread, refreshing its settings every cycle, reads the same
// elements' properties. Sinks and sources started and stopped that way
// while the thread runs neither hang nor give the sanitizer a lock order
// to report.
TEST_F(DuplexTest, StartingAndStoppingElementsBesideTheDuplexThread) {
    GstClock* clock = gst_system_clock_obtain();
    Ring running("duplexaudiosrc");
    gst_duplex_audio_ctrl_set_clock(running.ctrl(), clock);
    running.Start();
    while (!gst_duplex_audio_ctrl_is_engine_ready(running.ctrl()))
        g_usleep(1000);
    const struct {
        const char* what;
        const char* factory;
    } rows[] = {{"sink", "duplexaudiosink"}, {"source", "duplexaudiosrc"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Ring ring(row.factory);
        for (int round = 0; round < 50; ++round) {
            const guint32 cycle = gst_duplex_audio_ctrl_get_cycle_count(running.ctrl());
            ring.Start();
            // A settings refresh with the element started.
            while (gst_duplex_audio_ctrl_get_cycle_count(running.ctrl()) < cycle + 2)
                g_usleep(1000);
            GST_OBJECT_LOCK(ring.element);
            gst_audio_ring_buffer_stop(ring.rb);
            GST_OBJECT_UNLOCK(ring.element);
        }
        EXPECT_TRUE(gst_duplex_audio_ctrl_is_running(running.ctrl()));
    }
    gst_audio_ring_buffer_stop(running.rb);
    gst_object_unref(clock);
}

} // namespace

namespace {

// A source whose device cannot be opened, as a user writes it: the failure
// reaches the bus as a warning naming the device.
TEST_F(DuplexTest, DeviceFailureReachesTheBusOfAUserPipeline) {
    for (const char* pipeline : {"duplexaudiosrc device-name=flaky ! fakesink",
                                 "duplexaudiosrc device-name=flaky ! queue ! fakesink"}) {
        SCOPED_TRACE(pipeline);
        std::string warning;
        GError* error = nullptr;
        GstElement* p = gst_parse_launch(pipeline, &error);
        ASSERT_EQ(error, nullptr) << error->message;
        gst_element_set_state(p, GST_STATE_PLAYING);
        GstBus* bus = gst_element_get_bus(p);
        // The first error poll is one second in. Other warnings may come
        // first (the base class warns of a reader that fell behind on a
        // loaded machine): the device's carries the error's structure.
        const gint64 limit = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
        std::vector<std::string> others;
        while (warning.empty()) {
            const gint64 left = limit - g_get_monotonic_time();
            GstMessage* m = gst_bus_timed_pop_filtered(bus, left > 0 ? left * GST_USECOND : 0,
                                                       GST_MESSAGE_WARNING);
            if (m == nullptr)
                break;
            const GstStructure* details = nullptr;
            gst_message_parse_warning_details(m, &details);
            if (details != nullptr && gst_structure_has_name(details, "AudioDeviceErrorInfo"))
                warning = WarningText(m);
            else
                others.push_back(WarningText(m));
            gst_message_unref(m);
        }
        gst_object_unref(bus);
        gst_element_set_state(p, GST_STATE_NULL);
        gst_object_unref(p);
        ASSERT_FALSE(warning.empty()) << others.size() << " other warnings";
        EXPECT_NE(warning.find("Could not open the capture device \"flaky\""), std::string::npos)
            << warning;
    }
}

// Which buffers reached a sink's ring buffer late: the controller had taken
// the segments they were for before they were written, and the ring drops
// what is written that late (its design, no fault). Recorded on the sink
// pad: at each buffer (and at EOS) the previous buffer has been rendered, up
// to the sink's next sample, and the controller has taken at least as much
// as when it was written.
struct WriterLate {
    struct Input {
        int first; // index of its first sample in the ramp
        int count; // samples
        bool late; // possibly written after the controller took its place
    };
    std::mutex lock;
    std::vector<Input> inputs;
    int ramp_samples = 0;
    float ramp_top = 0;
    // Whether the ramp's sample `index` came in a buffer written late.
    bool excused(int index) {
        std::lock_guard<std::mutex> g(lock);
        for (const Input& in : inputs)
            if (in.late && index >= in.first && index < in.first + in.count)
                return true;
        return false;
    }
    int index_of(float value) const {
        return static_cast<int>(std::lround(value * ramp_samples / ramp_top)) - 1;
    }
};

GstPadProbeReturn RecordWriterLate(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* late = static_cast<WriterLate*>(data);
    GstAudioBaseSink* sink = GST_AUDIO_BASE_SINK(GST_PAD_PARENT(pad));
    GstAudioRingBuffer* rb = sink->ringbuffer;
    std::lock_guard<std::mutex> g(late->lock);
    if (!late->inputs.empty() && rb != nullptr && rb->samples_per_seg > 0 &&
        sink->next_sample != static_cast<guint64>(-1)) {
        WriterLate::Input& previous = late->inputs.back();
        const gint64 taken =
            gint64(g_atomic_int_get(&rb->segdone) - rb->segbase) * rb->samples_per_seg;
        previous.late = taken > gint64(sink->next_sample) - previous.count;
    }
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        float first = 0;
        gst_buffer_extract(buffer, 0, &first, sizeof first);
        late->inputs.push_back({late->index_of(first),
                                static_cast<int>(gst_buffer_get_size(buffer) / sizeof(float)),
                                false});
    }
    return GST_PAD_PROBE_OK;
}

// The sink posts EOS only once the controller has taken every sample of
// the input, with and without a queue: a ramp from a WAV file arrives in
// order, unchanged, up to its last sample by then. A synchronised sink drops
// what is already late when it starts playing, so the ramp may begin late;
// any other gap must be one the ring made for a buffer written late (a
// loaded machine's streaming thread).
TEST_F(DuplexTest, EosComesAfterTheWholeInputWasPlayed) {
    gchar* dir = g_dir_make_tmp("duplex-eos-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    const std::string wav = std::string(dir) + "/ramp.wav";
    const int n = 48000;
    std::vector<float> ramp(n);
    for (int i = 0; i < n; i++)
        ramp[i] = 0.9f * static_cast<float>(i + 1) / n;
    ASSERT_TRUE(WriteWav(wav, ramp));
    for (const std::string& pipeline :
         {"filesrc location=" + wav + " ! wavparse ! duplexaudiosink name=out",
          "filesrc location=" + wav + " ! wavparse ! queue ! duplexaudiosink name=out"}) {
        SCOPED_TRACE(pipeline);
        {
            std::lock_guard<std::mutex> g(engine_.lock);
            engine_.played.clear();
        }
        std::vector<float> at_eos;
        WriterLate late;
        late.ramp_samples = n;
        late.ramp_top = 0.9f;
        // No cycle is skipped for being late (a loaded machine), which would
        // take segments from the sink without giving them to the engine.
        g_setenv("ZELMOR_AUDIO_SKIP_PROCESS_WHEN_LATE_NANOSECONDS", "0", TRUE);
        const PipelineRun run = RunPipeline(pipeline, 60, [&](GstElement* p) {
            g_unsetenv("ZELMOR_AUDIO_SKIP_PROCESS_WHEN_LATE_NANOSECONDS");
            GstElement* out = gst_bin_get_by_name(GST_BIN(p), "out");
            GstPad* pad = gst_element_get_static_pad(out, "sink");
            gst_pad_add_probe(
                pad,
                static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                             GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                [](GstPad* pad, GstPadProbeInfo* info, gpointer data) {
                    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) ||
                        GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS)
                        return RecordWriterLate(pad, info, data);
                    return GST_PAD_PROBE_OK;
                },
                &late, nullptr);
            gst_object_unref(pad);
            gst_object_unref(out);
            GstBus* bus = gst_element_get_bus(p);
            gst_bus_set_sync_handler(
                bus,
                [](GstBus*, GstMessage* m, gpointer data) {
                    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
                        // The cycle that took the last segment hands it to
                        // the engine right after.
                        std::unique_lock<std::mutex> g(fake->lock);
                        const int calls = fake->process_calls;
                        fake->changed.wait_for(g, std::chrono::seconds(30),
                                               [&] { return fake->process_calls > calls; });
                        *static_cast<std::vector<float>*>(data) = fake->played;
                    }
                    return GST_BUS_PASS;
                },
                &at_eos, nullptr);
            gst_object_unref(bus);
        });
        EXPECT_TRUE(run.eos);
        EXPECT_TRUE(run.errors.empty());
        ASSERT_FALSE(at_eos.empty());
        EXPECT_EQ(at_eos.back(), ramp.back());
        int previous = -1;
        int excused = 0;
        for (size_t i = 0; i < at_eos.size(); i++) {
            const int index = late.index_of(at_eos[i]);
            ASSERT_TRUE(index >= 0 && index < n && ramp[index] == at_eos[i])
                << "played sample " << i << " is not the ramp's: " << at_eos[i];
            ASSERT_GT(index, previous) << "played sample " << i << " out of order";
            if (previous >= 0)
                for (int missing = previous + 1; missing < index; missing++) {
                    ASSERT_TRUE(late.excused(missing))
                        << "ramp sample " << missing << " was not played";
                    excused++;
                }
            previous = index;
        }
        std::printf("played %zu of %d samples by EOS; %d missing after a late write\n",
                    at_eos.size(), n, excused);
    }
    g_remove(wav.c_str());
    g_rmdir(dir);
    g_free(dir);
}

} // namespace
