// The programs that drive GStreamer run under ThreadSanitizer with the
// orderings GLib and GStreamer make told to it and what they do to their own
// memory left out of its view (tsan_glib_locks.c, linked here as in those
// programs). None of that may hide a race of our own: a field of an
// element's instance written by a streaming thread and by the application
// thread, unordered, is reported, whichever library runs the streaming
// thread's loop and calls our code (the first frames of its stack); so is
// what our code asks of the C library, what GStreamer does to our memory
// for us, and two threads that only the allocator's reuse of memory puts
// one after the other.
#include "../src/gst/ruvo_ring_handover.h"

#include <gtest/gtest.h>

#include <gst/audio/audio.h>
#include <gst/audio/gstaudioringbuffer.h>
#include <gst/audio/gstaudiosrc.h>
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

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

GstStaticPadTemplate any_sink =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate any_src =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate audio_src = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format=S16LE, rate=8000, channels=1, layout=interleaved"));

// How many times the streaming side wrote the field: a relaxed atomic,
// which the sanitizer takes as no ordering.
std::atomic<int> g_streamingWrites{0};

void countStreamingWrite() {
    g_streamingWrites.fetch_add(1, std::memory_order_relaxed);
}

// The racing writes, one function each so that the report names them.
__attribute__((noinline)) GstFlowReturn canary_count_in_filter(GstBaseTransform* base, GstBuffer*) {
    reinterpret_cast<CanaryFilter*>(base)->count++;
    countStreamingWrite();
    return GST_FLOW_OK;
}

__attribute__((noinline)) guint canary_count_in_audio_source(GstAudioSrc* src, gpointer data,
                                                             guint length, GstClockTime*) {
    reinterpret_cast<CanaryAudioSrc*>(src)->count++;
    countStreamingWrite();
    std::memset(data, 0, length);
    usleep(1000);
    return length;
}

__attribute__((noinline)) GstPadProbeReturn canary_count_in_probe(GstPad*, GstPadProbeInfo*,
                                                                  gpointer field) {
    (*static_cast<int*>(field))++;
    countStreamingWrite();
    return GST_PAD_PROBE_OK;
}

std::atomic<bool> g_ownThreadStop{false};

__attribute__((noinline)) gpointer canary_count_on_own_thread(gpointer field) {
    while (!g_ownThreadStop.load(std::memory_order_relaxed)) {
        (*static_cast<int*>(field))++;
        countStreamingWrite();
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
template <typename Element> Race countOfTheCanaryIn(const char* description) {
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
// meanwhile, until the streaming side has written it too (a loaded machine
// may start the streaming thread late; 8 if it never writes in a minute);
// returns only if the sanitizer stayed silent.
void writeTheFieldBesideTheStreamingThread(Race (*make)()) {
    initGstreamer();
    const Race race = make();
    if (race.pipeline == nullptr || race.field == nullptr)
        std::exit(4);
    gst_element_set_state(race.pipeline, GST_STATE_PLAYING);
    const gint64 giveUp = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    for (int round = 0; round < 2000 || g_streamingWrites.load(std::memory_order_relaxed) < 2;
         ++round) {
        if (g_get_monotonic_time() > giveUp)
            std::exit(8);
        canary_reset_count(race.field);
        usleep(500);
    }
    g_ownThreadStop.store(true);
    gst_element_set_state(race.pipeline, GST_STATE_NULL);
    gst_object_unref(race.pipeline);
    std::exit(0);
}

// What the other rows race on: an array of ours, and an unrelated thread
// that touches it first or last, as each row says. Each function names one
// side of the report.
constexpr size_t kBlock = 64;
// Known only at run time, so that the copy is the C library's memcpy and
// not moves the compiler writes in its place.
volatile size_t g_blockSize = kBlock;

__attribute__((noinline)) void canary_copy_into(char* block) {
    static const char source[kBlock] = "copied";
    std::memcpy(block, source, g_blockSize);
}

__attribute__((noinline)) void canary_write_block(char* block) {
    for (size_t i = 0; i < kBlock; ++i)
        block[i] = char(i);
}

__attribute__((noinline)) int canary_read_block(const char* block) {
    int sum = 0;
    for (size_t i = 0; i < kBlock; ++i)
        sum += static_cast<const volatile char*>(block)[i];
    return sum;
}

__attribute__((noinline)) void canary_free(char* block) {
    std::free(block);
}

__attribute__((noinline)) void canary_g_free(char* block) {
    g_free(block);
}

__attribute__((noinline)) void canary_delete(char* block) {
    delete[] block;
}

// A buffer over a block of ours, which GStreamer frees with g_free.
GstBuffer* aBufferOver(char* block) {
    return gst_buffer_new_wrapped(block, kBlock);
}

__attribute__((noinline)) void canary_unref_buffer(GstBuffer* buffer) {
    gst_buffer_unref(buffer);
}

__attribute__((noinline)) void canary_fill_buffer(GstBuffer* buffer) {
    static const char source[kBlock] = "filled";
    gst_buffer_fill(buffer, 0, source, kBlock);
}

__attribute__((noinline)) void canary_extract_buffer(GstBuffer* buffer) {
    char copy[kBlock];
    gst_buffer_extract(buffer, 0, copy, kBlock);
}

std::mutex g_first, g_second;

__attribute__((noinline)) void canary_lock_first_then_second() {
    std::lock_guard<std::mutex> first(g_first);
    std::lock_guard<std::mutex> second(g_second);
}

__attribute__((noinline)) void canary_lock_second_then_first() {
    std::lock_guard<std::mutex> second(g_second);
    std::lock_guard<std::mutex> first(g_first);
}

// GLib's mutexes, a GStreamer object's lock among them, and a pthread
// mutex beside one: each pair taken in both orders, one order per thread.
GMutex g_gFirst, g_gSecond;
pthread_mutex_t g_pthreadMutex = PTHREAD_MUTEX_INITIALIZER;
GstObject* g_firstObject;
GstObject* g_secondObject;

// Takes one mutex, then the other, and lets both go.
void lockInOrder(GMutex* first, GMutex* second) {
    g_mutex_lock(first);
    g_mutex_lock(second);
    g_mutex_unlock(second);
    g_mutex_unlock(first);
}

__attribute__((noinline)) void canary_g_lock_first_then_second() {
    lockInOrder(&g_gFirst, &g_gSecond);
}

__attribute__((noinline)) void canary_g_lock_second_then_first() {
    lockInOrder(&g_gSecond, &g_gFirst);
}

// GST_OBJECT_LOCK's mutex.
__attribute__((noinline)) void canary_object_lock_first_then_second() {
    lockInOrder(GST_OBJECT_GET_LOCK(g_firstObject), GST_OBJECT_GET_LOCK(g_secondObject));
}

__attribute__((noinline)) void canary_object_lock_second_then_first() {
    lockInOrder(GST_OBJECT_GET_LOCK(g_secondObject), GST_OBJECT_GET_LOCK(g_firstObject));
}

__attribute__((noinline)) void canary_lock_pthread_then_g() {
    pthread_mutex_lock(&g_pthreadMutex);
    g_mutex_lock(&g_gFirst);
    g_mutex_unlock(&g_gFirst);
    pthread_mutex_unlock(&g_pthreadMutex);
}

__attribute__((noinline)) void canary_lock_g_then_pthread() {
    g_mutex_lock(&g_gFirst);
    pthread_mutex_lock(&g_pthreadMutex);
    pthread_mutex_unlock(&g_pthreadMutex);
    g_mutex_unlock(&g_gFirst);
}

__attribute__((noinline)) void canary_lock_g_mutex() {
    g_mutex_lock(&g_gFirst);
}

__attribute__((noinline)) void canary_unlock_anothers_g_mutex() {
    g_mutex_unlock(&g_gFirst);
}

// A field of ours written under one GMutex by two threads in turn.
int g_guarded;

__attribute__((noinline)) void canary_write_under_g_mutex() {
    g_mutex_lock(&g_gFirst);
    g_guarded++;
    g_mutex_unlock(&g_gFirst);
}

// What tells a thread that another is done and orders nothing: a relaxed
// atomic, which the sanitizer takes as no ordering.
void signalDone(std::atomic<bool>& done) {
    done.store(true, std::memory_order_relaxed);
}

void awaitDone(const std::atomic<bool>& done) {
    while (!done.load(std::memory_order_relaxed))
        usleep(1000);
}

// The first side on a thread of its own, then the second on this thread:
// one after the other by time alone.
void oneAfterTheOther(void (*first)(), void (*second)()) {
    static std::atomic<bool> done{false};
    std::thread other([first] {
        first();
        signalDone(done);
    });
    awaitDone(done);
    second();
    other.join();
    std::exit(0);
}

char* g_block;
GstBuffer* g_buffer;

char* newBlock() {
    return static_cast<char*>(std::calloc(1, kBlock));
}

void ourMemcpyBesideOurRead() {
    g_block = newBlock();
    oneAfterTheOther([] { canary_copy_into(g_block); }, [] { canary_read_block(g_block); });
}

void ourFreeBeforeAnotherThreadsRead() {
    g_block = newBlock();
    oneAfterTheOther([] { canary_free(g_block); }, [] { canary_read_block(g_block); });
}

void ourGFreeBeforeAnotherThreadsRead() {
    g_block = static_cast<char*>(g_malloc0(kBlock));
    oneAfterTheOther([] { canary_g_free(g_block); }, [] { canary_read_block(g_block); });
}

void ourDeleteBeforeAnotherThreadsRead() {
    g_block = new char[kBlock]();
    oneAfterTheOther([] { canary_delete(g_block); }, [] { canary_read_block(g_block); });
}

void aLockOrderInversion() {
    std::thread([] { canary_lock_first_then_second(); }).join();
    std::thread([] { canary_lock_second_then_first(); }).join();
    std::exit(0);
}

// Each on a thread of its own, one after the other.
void onTwoThreads(void (*first)(), void (*second)()) {
    std::thread(first).join();
    std::thread(second).join();
    std::exit(0);
}

void twoGMutexesInBothOrders() {
    onTwoThreads(canary_g_lock_first_then_second, canary_g_lock_second_then_first);
}

void twoObjectLocksInBothOrders() {
    gst_init(nullptr, nullptr);
    g_firstObject = GST_OBJECT(gst_object_ref_sink(gst_bin_new("first")));
    g_secondObject = GST_OBJECT(gst_object_ref_sink(gst_bin_new("second")));
    onTwoThreads(canary_object_lock_first_then_second, canary_object_lock_second_then_first);
}

void aPthreadMutexAndAGMutexInBothOrders() {
    onTwoThreads(canary_lock_pthread_then_g, canary_lock_g_then_pthread);
}

void aGMutexUnlockedByAnotherThread() {
    onTwoThreads(canary_lock_g_mutex, canary_unlock_anothers_g_mutex);
}

// Concurrently, not one after the other by time alone.
void oneGMutexTakenInTurn() {
    std::thread other(canary_write_under_g_mutex);
    canary_write_under_g_mutex();
    other.join();
    onTwoThreads(canary_write_under_g_mutex, canary_write_under_g_mutex);
}

void theLastUnrefBeforeAnotherThreadsRead() {
    gst_init(nullptr, nullptr);
    g_block = static_cast<char*>(g_malloc0(kBlock));
    g_buffer = aBufferOver(g_block);
    oneAfterTheOther([] { canary_unref_buffer(g_buffer); }, [] { canary_read_block(g_block); });
}

void aFillBesideOurRead() {
    gst_init(nullptr, nullptr);
    g_block = static_cast<char*>(g_malloc0(kBlock));
    g_buffer = aBufferOver(g_block);
    oneAfterTheOther([] { canary_fill_buffer(g_buffer); }, [] { canary_read_block(g_block); });
}

void anExtractBesideOurWrite() {
    gst_init(nullptr, nullptr);
    g_block = static_cast<char*>(g_malloc0(kBlock));
    g_buffer = aBufferOver(g_block);
    oneAfterTheOther([] { canary_write_block(g_block); }, [] { canary_extract_buffer(g_buffer); });
}

// A structure of ours written by one thread, which then frees a thousand
// small blocks it made; another thread, later by time alone, makes as many
// (the allocator hands it the first thread's) and reads the structure.
struct HandOver {
    gpointer (*make)();
    void (*drop)(gpointer);
};
int g_field;

__attribute__((noinline)) void canary_write_before_hand_over() {
    g_field = 1;
}

__attribute__((noinline)) int canary_read_after_hand_over() {
    return g_field;
}

// The first on a thread of its own, then the second on another once the
// first has ended (so that it has given its memory back): one after the
// other by time alone.
void onTwoThreadsOneAfterTheOther(void (*first)(), void (*second)()) {
    static std::atomic<bool> ended{false};
    std::thread later([second] {
        awaitDone(ended);
        second();
    });
    std::thread(first).join();
    signalDone(ended);
    later.join();
    std::exit(0);
}

HandOver g_handOver;

void handOver(const HandOver& how) {
    g_handOver = how;
    onTwoThreadsOneAfterTheOther(
        [] {
            std::vector<gpointer> blocks;
            for (int i = 0; i < 1000; ++i)
                blocks.push_back(g_handOver.make());
            canary_write_before_hand_over();
            for (gpointer block : blocks)
                g_handOver.drop(block);
        },
        [] {
            std::vector<gpointer> blocks;
            for (int i = 0; i < 1000; ++i)
                blocks.push_back(g_handOver.make());
            canary_read_after_hand_over();
            for (gpointer block : blocks)
                g_handOver.drop(block);
        });
}

void slicesHandedOver() {
    handOver({[] { return g_slice_alloc(32); }, [](gpointer block) { g_slice_free1(32, block); }});
}

void buffersHandedOver() {
    gst_init(nullptr, nullptr);
    handOver({[] { return gpointer(gst_buffer_new()); },
              [](gpointer buffer) { gst_buffer_unref(static_cast<GstBuffer*>(buffer)); }});
}

// GLib's own reuse of its memory is no race of ours: lists whose nodes
// GLib makes and frees (inside GLib, out of view) and whose data our code
// writes, on one thread and then, later by time alone, on another that GLib
// may give the same nodes.
void writeAList() {
    GList* list = nullptr;
    for (int i = 0; i < 1000; ++i)
        list = g_list_prepend(list, nullptr);
    for (GList* node = list; node != nullptr; node = node->next)
        node->data = node;
    g_list_free(list);
}

void listsHandedOver() {
    onTwoThreadsOneAfterTheOther(writeAList, writeAList);
}

// A reference that GStreamer drops in its own code is no less an ordering:
// gst_buffer_make_writable copies a shared buffer and lets this thread's
// reference go inside GStreamer, out of the sanitizer's view; the other
// thread's unref, the last, then frees the buffer after this thread's read.
void aReferenceDroppedInsideGStreamer() {
    gst_init(nullptr, nullptr);
    GstBuffer* shared = gst_buffer_ref(gst_buffer_new());
    std::thread last([shared] {
        while (g_atomic_int_get(&GST_MINI_OBJECT_CAST(shared)->refcount) != 1)
            usleep(100);
        gst_buffer_unref(shared);
    });
    const volatile guint flags = GST_BUFFER_FLAGS(shared);
    (void)flags;
    gst_buffer_unref(gst_buffer_make_writable(shared));
    last.join();
    std::exit(0);
}

// ---- buffers GStreamer frees ----

__attribute__((noinline)) GstClockTime canary_read_buffer_pts(GstBuffer* buffer) {
    const volatile GstClockTime* pts = &GST_BUFFER_PTS(buffer);
    return *pts;
}

// Another thread lets the last reference go; this one then reads the
// buffer's struct, or the memory GStreamer allocated for it.
void aBuffersStructReadAfterTheLastUnref() {
    gst_init(nullptr, nullptr);
    g_buffer = gst_buffer_new();
    oneAfterTheOther([] { canary_unref_buffer(g_buffer); },
                     [] { canary_read_buffer_pts(g_buffer); });
}

void aBuffersMemoryReadAfterTheLastUnref() {
    gst_init(nullptr, nullptr);
    g_buffer = gst_buffer_new_allocate(nullptr, kBlock, nullptr);
    GstMapInfo map;
    gst_buffer_map(g_buffer, &map, GST_MAP_WRITE);
    g_block = reinterpret_cast<char*>(map.data);
    gst_buffer_unmap(g_buffer, &map);
    oneAfterTheOther([] { canary_unref_buffer(g_buffer); }, [] { canary_read_block(g_block); });
}

// ---- the audio ring buffer's segments ----

// A ring of four segments over a block of ours, served by a thread of ours
// as the duplex controller serves its rings, and read by this thread
// through the ring's read.
struct CanaryRing {
    GstAudioRingBuffer parent;
};
struct CanaryRingClass {
    GstAudioRingBufferClass parent_class;
};
GType canary_ring_get_type();
G_DEFINE_TYPE(CanaryRing, canary_ring, GST_TYPE_AUDIO_RING_BUFFER)

constexpr gint kRingSegments = 4;
constexpr gint kSegmentSamples = 80;
constexpr gint kRounds = 40;

gboolean canary_ring_true(GstAudioRingBuffer*) {
    return TRUE;
}
// What the ring's start stores for the serving thread, in a plain field, as
// our ring buffers' start does for the duplex thread.
int g_ringStarted;

__attribute__((noinline)) gboolean canary_ring_start_stores(GstAudioRingBuffer*) {
    g_ringStarted = 1;
    return TRUE;
}

__attribute__((noinline)) int canary_serving_thread_reads_started() {
    return g_ringStarted;
}
gboolean canary_ring_acquire(GstAudioRingBuffer* ring, GstAudioRingBufferSpec* spec) {
    spec->segsize = kSegmentSamples * 2;
    spec->segtotal = kRingSegments;
    ring->size = gsize(spec->segsize) * gsize(spec->segtotal);
    ring->memory = static_cast<guint8*>(g_malloc0(ring->size));
    return TRUE;
}
gboolean canary_ring_release(GstAudioRingBuffer* ring) {
    g_free(ring->memory);
    ring->memory = nullptr;
    return TRUE;
}
void canary_ring_class_init(CanaryRingClass* klass) {
    GstAudioRingBufferClass* ring = GST_AUDIO_RING_BUFFER_CLASS(klass);
    ring->open_device = canary_ring_true;
    ring->close_device = canary_ring_true;
    ring->acquire = canary_ring_acquire;
    ring->release = canary_ring_release;
    ring->start = canary_ring_start_stores;
    ring->pause = canary_ring_true;
    ring->stop = canary_ring_true;
}
void canary_ring_init(CanaryRing*) {}

GstAudioRingBuffer* g_ring;
std::atomic<int> g_segmentsRead{0};

__attribute__((noinline)) void canary_write_segment(guint8* data, gint length) {
    for (gint i = 0; i < length; ++i)
        data[i] = guint8(i);
}

// What the serving thread does with each segment, and when.
enum class Serve { WriteThenAdvance, AdvanceThenWrite, WriteAgainAfterAdvance };
Serve g_serve;

// The ring's read can miss the wake-up of an advance made between its look
// at the ring and its wait; it then waits for the next advance, as a
// device's next period gives it. So the thread serves until the reader has
// read every round, and serves a further segment whenever the reader waits
// in the ring, however far behind it is.
void serveTheRing() {
    for (int round = 0; g_segmentsRead.load(std::memory_order_relaxed) < kRounds; ++round) {
        // One segment ahead of the reader at most (by time alone).
        while (g_segmentsRead.load(std::memory_order_relaxed) < round - 1 &&
               !g_atomic_int_get(&g_ring->waiting))
            usleep(100);
        gint segment = 0;
        guint8* data = nullptr;
        gint length = 0;
        while (!gst_audio_ring_buffer_prepare_read(g_ring, &segment, &data, &length))
            usleep(100);
        if (round == 0)
            canary_serving_thread_reads_started();
        ruvo_ring_take(g_ring);
        if (g_serve != Serve::AdvanceThenWrite)
            canary_write_segment(data, length);
        ruvo_ring_give(g_ring);
        gst_audio_ring_buffer_advance(g_ring, 1);
        if (g_serve != Serve::WriteThenAdvance) {
            usleep(200);
            canary_write_segment(data, length);
        }
    }
}

// How this thread reads the ring: in the region the duplex source chains up
// to its base class in (ruvo_ring_unchecked_*) or not, and with the ring
// started before or by the first read (as the audio source's base class
// starts its ring from the source's create).
struct Reading {
    bool inTheSourcesRegion = false;
    bool startsTheRing = false;
};

void readTheRing(Serve serve, Reading reading = {}) {
    gst_init(nullptr, nullptr);
    g_serve = serve;
    g_ring = GST_AUDIO_RING_BUFFER(g_object_new(canary_ring_get_type(), nullptr));
    gst_audio_ring_buffer_open_device(g_ring);
    GstCaps* caps = gst_caps_from_string(
        "audio/x-raw, format=S16LE, rate=8000, channels=1, layout=interleaved");
    // The ring is handed its own spec, as the base classes do.
    GstAudioRingBufferSpec* spec = &g_ring->spec;
    spec->latency_time = 10000;
    spec->buffer_time = 40000;
    gst_audio_ring_buffer_parse_caps(spec, caps);
    gst_caps_unref(caps);
    if (!gst_audio_ring_buffer_acquire(g_ring, spec))
        std::exit(5);
    gst_audio_ring_buffer_set_flushing(g_ring, FALSE);
    gst_audio_ring_buffer_may_start(g_ring, TRUE);
    if (!reading.startsTheRing)
        gst_audio_ring_buffer_start(g_ring);
    std::thread server(serveTheRing);
    guint8 copy[kSegmentSamples * 2];
    for (int round = 0; round < kRounds; ++round) {
        GstClockTime timestamp;
        if (reading.inTheSourcesRegion)
            ruvo_ring_unchecked_begin(g_ring);
        gst_audio_ring_buffer_read(g_ring, guint64(round) * kSegmentSamples, copy, kSegmentSamples,
                                   &timestamp);
        if (reading.inTheSourcesRegion)
            ruvo_ring_unchecked_end(g_ring);
        g_segmentsRead.store(round + 1, std::memory_order_relaxed);
    }
    server.join();
    std::exit(0);
}

// ---- the audio library's copies of our memory ----

// An audio converter that passes samples through: its copy is the C
// library's memcpy, called from the audio library.
GstAudioConverter* g_passThrough;

void makeAPassThroughConverter() {
    gst_init(nullptr, nullptr);
    GstAudioInfo info;
    gst_audio_info_set_format(&info, GST_AUDIO_FORMAT_S16LE, 8000, 1, nullptr);
    g_passThrough = gst_audio_converter_new(GST_AUDIO_CONVERTER_FLAG_NONE, &info, &info, nullptr);
    if (g_passThrough == nullptr || !gst_audio_converter_is_passthrough(g_passThrough))
        std::exit(6);
}

void theAudioLibraryCopies(const char* from, char* into) {
    gpointer in[] = {const_cast<char*>(from)};
    gpointer out[] = {into};
    const gsize frames = g_blockSize / 2;
    if (!gst_audio_converter_samples(g_passThrough, GST_AUDIO_CONVERTER_FLAG_NONE, in, frames, out,
                                     frames))
        std::exit(7);
}

__attribute__((noinline)) void canary_library_copies_into_first(char* block) {
    static const char source[kBlock] = "first";
    theAudioLibraryCopies(source, block);
}

__attribute__((noinline)) void canary_library_copies_into_second(char* block) {
    static const char source[kBlock] = "second";
    theAudioLibraryCopies(source, block);
}

__attribute__((noinline)) void canary_library_copies_out_of(const char* block) {
    char copy[kBlock];
    theAudioLibraryCopies(block, copy);
}

void twoLibraryCopiesIntoOneBlockOfOurs() {
    makeAPassThroughConverter();
    g_block = newBlock();
    oneAfterTheOther([] { canary_library_copies_into_first(g_block); },
                     [] { canary_library_copies_into_second(g_block); });
}

// Each thread's copy out of the block comes between its side of a race on
// another field.
void libraryCopiesOutOfOneBlockOfOursBesideARace() {
    makeAPassThroughConverter();
    g_block = newBlock();
    oneAfterTheOther(
        [] {
            canary_write_before_hand_over();
            canary_library_copies_out_of(g_block);
        },
        [] {
            canary_library_copies_out_of(g_block);
            canary_read_after_hand_over();
        });
}

// ---- what GLib does with our memory ----

// GLib's frames name the side that GLib takes (the frame of ours that calls
// GLib is not in its stack).

__attribute__((noinline)) void canary_copy_into_a_g_string(const char* block) {
    GString* text = g_string_new(nullptr);
    g_string_append_len(text, block, gssize(kBlock));
    g_string_free(text, TRUE);
}

__attribute__((noinline)) void canary_copy_into_a_g_byte_array(const char* block) {
    GByteArray* bytes = g_byte_array_new();
    g_byte_array_append(bytes, reinterpret_cast<const guint8*>(block), kBlock);
    g_byte_array_unref(bytes);
}

__attribute__((noinline)) void canary_copy_into_g_bytes(const char* block) {
    g_bytes_unref(g_bytes_new(block, kBlock));
}

__attribute__((noinline)) void canary_format_into(char* block) {
    g_snprintf(block, kBlock, "%s %d", "formatted by GLib", 42);
}

// A hash table that destroys its values with the C library's free.
__attribute__((noinline)) void canary_destroy_a_hash_table(char* value) {
    GHashTable* table = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, std::free);
    g_hash_table_insert(table, GINT_TO_POINTER(1), value);
    g_hash_table_destroy(table);
}

// A hash table that destroys its values with g_free.
__attribute__((noinline)) void canary_destroy_a_hash_table_of_strings(char* value) {
    GHashTable* table = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, g_free);
    g_hash_table_insert(table, GINT_TO_POINTER(1), value);
    g_hash_table_destroy(table);
}

__attribute__((noinline)) void canary_free_a_g_string(GString* text) {
    g_string_free(text, TRUE);
}

__attribute__((noinline)) void canary_free_a_list_full(char* value) {
    g_list_free_full(g_list_prepend(nullptr, value), std::free);
}

void (*g_glibCopies)(const char*);

void ourBlockBesideGLibsCopy(void (*glibCopies)(const char*)) {
    g_glibCopies = glibCopies;
    g_block = newBlock();
    oneAfterTheOther([] { canary_write_block(g_block); }, [] { g_glibCopies(g_block); });
}

void ourBlockCopiedIntoAGString() {
    ourBlockBesideGLibsCopy(canary_copy_into_a_g_string);
}
void ourBlockCopiedIntoAGByteArray() {
    ourBlockBesideGLibsCopy(canary_copy_into_a_g_byte_array);
}
void ourBlockCopiedIntoGBytes() {
    ourBlockBesideGLibsCopy(canary_copy_into_g_bytes);
}

void ourBlockFormattedIntoByGLib() {
    g_block = newBlock();
    oneAfterTheOther([] { canary_read_block(g_block); }, [] { canary_format_into(g_block); });
}

void aValueDestroyedWithFreeThenRead() {
    g_block = newBlock();
    oneAfterTheOther([] { canary_destroy_a_hash_table(g_block); },
                     [] { canary_read_block(g_block); });
}

// A text of kBlock characters.
const char* const kText = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

void aPrintedValueDestroyedByAHashTableThenRead() {
    g_block = g_strdup_printf("%s", kText);
    oneAfterTheOther([] { canary_destroy_a_hash_table_of_strings(g_block); },
                     [] { canary_read_block(g_block); });
}

GString* g_string;

void aGStringsTextReadAfterItsFree() {
    g_string = g_string_new(kText);
    g_block = g_string->str;
    oneAfterTheOther([] { canary_free_a_g_string(g_string); }, [] { canary_read_block(g_block); });
}

void aListFreedWithFreeThenRead() {
    g_block = newBlock();
    oneAfterTheOther([] { canary_free_a_list_full(g_block); }, [] { canary_read_block(g_block); });
}

// A pool whose tasks ran, freed with a wait for them: the wrapper's own
// record of the pool's function is no race.
void aPoolFreedAfterItsTasks() {
    for (int round = 0; round < 20; ++round) {
        GThreadPool* pool = g_thread_pool_new([](gpointer, gpointer) { usleep(100); }, nullptr, 4,
                                              FALSE, nullptr);
        for (int task = 0; task < 8; ++task)
            g_thread_pool_push(pool, GINT_TO_POINTER(task + 1), nullptr);
        g_thread_pool_free(pool, FALSE, TRUE);
    }
    std::exit(0);
}

// The report a row expects: its kind and both sides, in either order.
std::string reportOf(const char* kind, const char* one, const char* other) {
    return std::string("ThreadSanitizer: ") + kind + "(.*" + one + ".*" + other + "|.*" + other +
           ".*" + one + ")";
}

struct Row {
    const char* what;
    void (*run)();
    const char* kind;
    const char* one;
    const char* other;
};

void expectEachReported(const Row* rows, size_t count) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(rows[i].what);
        // 66: the sanitizer's exit code once it has reported.
        EXPECT_EXIT(rows[i].run(), testing::ExitedWithCode(66),
                    reportOf(rows[i].kind, rows[i].one, rows[i].other));
    }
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

TEST(GLibThreadSanitizerRuns, WhatOurCodeAsksOfTheCLibraryIsChecked) {
#ifndef CANARY_TSAN
    GTEST_SKIP() << "only meaningful under ThreadSanitizer";
#else
    const Row rows[] = {
        {"our memcpy beside our read", ourMemcpyBesideOurRead, "data race", "canary_copy_into",
         "canary_read_block"},
        {"our free, then a read", ourFreeBeforeAnotherThreadsRead, "heap-use-after-free",
         "canary_free", "canary_read_block"},
        {"our g_free, then a read", ourGFreeBeforeAnotherThreadsRead, "heap-use-after-free",
         "canary_g_free", "canary_read_block"},
        {"our delete, then a read", ourDeleteBeforeAnotherThreadsRead, "heap-use-after-free",
         "canary_delete", "canary_read_block"},
        {"two locks taken in both orders", aLockOrderInversion, "lock-order-inversion",
         "canary_lock_first_then_second", "canary_lock_second_then_first"},
    };
    expectEachReported(rows, std::size(rows));
#endif
}

TEST(GLibThreadSanitizerRuns, GLibsMutexesAreMutexes) {
#ifndef CANARY_TSAN
    GTEST_SKIP() << "only meaningful under ThreadSanitizer";
#else
    const Row rows[] = {
        {"two GMutexes taken in both orders", twoGMutexesInBothOrders, "lock-order-inversion",
         "canary_g_lock_first_then_second", "canary_g_lock_second_then_first"},
        {"two objects' locks taken in both orders", twoObjectLocksInBothOrders,
         "lock-order-inversion", "canary_object_lock_first_then_second",
         "canary_object_lock_second_then_first"},
        {"a pthread mutex and a GMutex in both orders", aPthreadMutexAndAGMutexInBothOrders,
         "lock-order-inversion", "canary_lock_pthread_then_g", "canary_lock_g_then_pthread"},
        {"a GMutex unlocked by a thread that does not hold it", aGMutexUnlockedByAnotherThread,
         "unlock of an unlocked mutex \\(or by a wrong thread\\)", "canary_unlock_anothers_g_mutex",
         "canary_lock_g_mutex"},
    };
    expectEachReported(rows, std::size(rows));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SCOPED_TRACE("one GMutex taken by two threads in turn");
    EXPECT_EXIT(oneGMutexTakenInTurn(), testing::ExitedWithCode(0), "");
#endif
}

TEST(GLibThreadSanitizerRuns, WhatGStreamerDoesToOurMemoryIsChecked) {
#ifndef CANARY_TSAN
    GTEST_SKIP() << "only meaningful under ThreadSanitizer";
#else
    const Row rows[] = {
        {"freed by the buffer's last unref, then read", theLastUnrefBeforeAnotherThreadsRead,
         "heap-use-after-free", "canary_unref_buffer", "canary_read_block"},
        {"filled by gst_buffer_fill beside our read", aFillBesideOurRead, "data race",
         "gst_buffer_fill", "canary_read_block"},
        {"read by gst_buffer_extract beside our write", anExtractBesideOurWrite, "data race",
         "canary_write_block", "gst_buffer_extract"},
    };
    expectEachReported(rows, std::size(rows));
#endif
}

TEST(GLibThreadSanitizerRuns, OurUseOfABufferGStreamerFreedIsReported) {
#ifndef CANARY_TSAN
    GTEST_SKIP() << "only meaningful under ThreadSanitizer";
#else
    const Row rows[] = {
        {"the buffer's struct", aBuffersStructReadAfterTheLastUnref, "heap-use-after-free",
         "canary_unref_buffer", "canary_read_buffer_pts"},
        {"the memory allocated for it", aBuffersMemoryReadAfterTheLastUnref,
         "heap-use-after-free", "canary_unref_buffer", "canary_read_block"},
    };
    expectEachReported(rows, std::size(rows));
#endif
}

TEST(GLibThreadSanitizerRuns, ARingSegmentTouchedOutsideItsHandOverIsReported) {
#ifndef CANARY_TSAN
    GTEST_SKIP() << "only meaningful under ThreadSanitizer";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* what;
        Serve serve;
    } reported[] = {
        {"written after its advance", Serve::AdvanceThenWrite},
        {"written again after its advance", Serve::WriteAgainAfterAdvance},
    };
    for (const auto& row : reported) {
        SCOPED_TRACE(row.what);
        EXPECT_EXIT(readTheRing(row.serve), testing::ExitedWithCode(66),
                    reportOf("data race", "canary_write_segment", "gst_audio_ring_buffer_read"));
    }
    SCOPED_TRACE("written, then handed over");
    EXPECT_EXIT(readTheRing(Serve::WriteThenAdvance), testing::ExitedWithCode(0), "");
#endif
}

// The audio library's copies to and from a block of ours that is no ring's
// memory are checked as they are and order nothing.
TEST(GLibThreadSanitizerRuns, TheAudioLibrarysCopiesOfOurMemoryAreChecked) {
#ifndef CANARY_TSAN
    GTEST_SKIP() << "only meaningful under ThreadSanitizer";
#else
    const Row rows[] = {
        {"two threads' copies into one block", twoLibraryCopiesIntoOneBlockOfOurs, "data race",
         "canary_library_copies_into_first", "canary_library_copies_into_second"},
        {"two threads' copies out of one block, beside a race on another field",
         libraryCopiesOutOfOneBlockOfOursBesideARace, "data race", "canary_write_before_hand_over",
         "canary_read_after_hand_over"},
    };
    expectEachReported(rows, std::size(rows));
#endif
}

// In the region the duplex source chains up to its base class in, only the
// audio library's copy out of the ring is out of view: a race of our ring's
// start, which the base class calls from there, is reported; a segment
// written while the reader copies it, as a device's thread may write the
// segment a reader a whole ring behind copies, is not.
TEST(GLibThreadSanitizerRuns, OnlyTheCopyOutOfTheRingIsUncheckedUnderTheSourcesChainUp) {
#ifndef CANARY_TSAN
    GTEST_SKIP() << "only meaningful under ThreadSanitizer";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        SCOPED_TRACE("the ring started by the first read");
        EXPECT_EXIT(readTheRing(Serve::WriteThenAdvance, {true, true}), testing::ExitedWithCode(66),
                    reportOf("data race", "canary_ring_start_stores",
                             "canary_serving_thread_reads_started"));
    }
    SCOPED_TRACE("a segment written after its advance");
    EXPECT_EXIT(readTheRing(Serve::AdvanceThenWrite, {true, false}), testing::ExitedWithCode(0),
                "");
#endif
}

TEST(GLibThreadSanitizerRuns, WhatGLibDoesWithOurMemoryIsChecked) {
#ifndef CANARY_TSAN
    GTEST_SKIP() << "only meaningful under ThreadSanitizer";
#else
    const Row rows[] = {
        {"copied into a GString", ourBlockCopiedIntoAGString, "data race", "canary_write_block",
         "g_string_insert_len"},
        {"copied into a GByteArray", ourBlockCopiedIntoAGByteArray, "data race",
         "canary_write_block", "g_array_append_vals"},
        {"copied into GBytes", ourBlockCopiedIntoGBytes, "data race", "canary_write_block",
         "g_memdup2"},
        {"written by g_snprintf", ourBlockFormattedIntoByGLib, "data race", "canary_read_block",
         "g_snprintf"},
        {"a hash table's value destroyed with free, then read", aValueDestroyedWithFreeThenRead,
         "heap-use-after-free", "canary_read_block", "free .*libglib-2.0.so"},
        {"a list freed with free, then read", aListFreedWithFreeThenRead, "heap-use-after-free",
         "canary_read_block", "free .*g_list_foreach"},
        {"a GString's text read after its free", aGStringsTextReadAfterItsFree,
         "heap-use-after-free", "canary_free_a_g_string", "canary_read_block"},
        {"a printed value destroyed by a hash table, then read",
         aPrintedValueDestroyedByAHashTableThenRead, "heap-use-after-free", "canary_read_block",
         "g_free .*libglib-2.0.so"},
    };
    expectEachReported(rows, std::size(rows));
#endif
}

TEST(GLibThreadSanitizerRuns, TheAllocatorsReuseOfMemoryOrdersNoThreads) {
#ifndef CANARY_TSAN
    GTEST_SKIP() << "only meaningful under ThreadSanitizer";
#else
    const Row rows[] = {
        {"slices", slicesHandedOver, "data race", "canary_write_before_hand_over",
         "canary_read_after_hand_over"},
        {"buffers", buffersHandedOver, "data race", "canary_write_before_hand_over",
         "canary_read_after_hand_over"},
    };
    expectEachReported(rows, std::size(rows));
#endif
}

TEST(GLibThreadSanitizerRuns, GLibsReuseOfItsOwnMemoryIsNoRaceOfOurs) {
#ifndef CANARY_TSAN
    GTEST_SKIP() << "only meaningful under ThreadSanitizer";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(listsHandedOver(), testing::ExitedWithCode(0), "");
#endif
}

TEST(GLibThreadSanitizerRuns, APoolFreedAfterItsTasksIsNoRace) {
#ifndef CANARY_TSAN
    GTEST_SKIP() << "only meaningful under ThreadSanitizer";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(aPoolFreedAfterItsTasks(), testing::ExitedWithCode(0), "");
#endif
}

TEST(GLibThreadSanitizerRuns, AReferenceGStreamerDropsItselfOrdersTheLastUnref) {
#ifndef CANARY_TSAN
    GTEST_SKIP() << "only meaningful under ThreadSanitizer";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(aReferenceDroppedInsideGStreamer(), testing::ExitedWithCode(0), "");
#endif
}
