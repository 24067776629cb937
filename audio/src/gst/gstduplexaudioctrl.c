/* The duplex audio controller: the duplex thread's 10 ms cycle on the
 * pipeline clock, the engine thread that owns the engine instance, the
 * settings refresh from the elements, device error signalling and the
 * timing statistics. */
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include "gstduplexaudioctrl.h"

#include "gstduplexaudioringbuffer.h"
#include "gstduplexaudiosink.h"
#include "gstduplexaudiosrc.h"
#include "ruvo_ring_handover.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

GST_DEBUG_CATEGORY_EXTERN(duplex_audio_device_debug);
#define GST_CAT_DEFAULT duplex_audio_device_debug
GST_DEBUG_CATEGORY_STATIC(duplex_audio_stats_debug);

#define DEFAULT_LATE_THRESHOLD ((gint64)20000000)
#define MIX_ROWS (DUPLEX_AUDIO_SAMPLES + DUPLEX_AUDIO_POSITION_ROWS)
#define HEADER_INTERVAL 6000
#define ERROR_POLL_INTERVAL 100
#define CLOCK_POLL_US 5000

enum { COMMAND_NONE = 0, COMMAND_PROCESS = 1, COMMAND_HANDLE_ERRORS = 2 };

/* The engine thread's side of the controller. */
typedef struct {
    const GstDuplexAudioEngine* engine;
    audio_instance* instance;
    GThread* thread;
    GMutex lock; /* held by the engine thread whenever it is not waiting */
    GCond posted;
    GCond done;
    gint stop;
    gint command;
    gint command_done;
    const gfloat* mix;
    gfloat* mic;
    gint count;
    gint channels;
    gint offset;
    AudioIOSettings settings;
    gint ready; /* atomic */
    HMODULE duplex_mm_module;
    HANDLE duplex_mm_task;
} EngineHandoff;

typedef struct {
    EngineHandoff* handoff;
    GstClock* clock;
    gint period_ms;
    gint use_test_device;
    GstStructure* test_params;
    HMODULE mm_module;
    HANDLE mm_task;
} EngineStart;

struct _GstDuplexAudioCtrl {
    gint refcount; /* with the controller mutex */
    GThread* thread;
    gint running;          /* atomic */
    guint64 start_time;    /* atomic */
    gint64 late_threshold; /* fixed at creation */
    guint32 cycle_count;   /* atomic */
    GstClockID pending_id; /* with clock_id_lock */
    GMutex clock_id_lock;
    GPtrArray* sinks; /* with sink_lock */
    GPtrArray* srcs;  /* with src_lock */
    GMutex sink_lock;
    GMutex src_lock;
    GstClock* clock; /* with clock_lock */
    GMutex clock_lock;
    EngineHandoff* handoff;
    AudioIOSettings* settings; /* owned by the duplex thread */
    FILE* sync_trace;
    GstStructure* test_params; /* with params_lock */
    GMutex params_lock;
    /* Duplex thread only: a bus warning was posted for the current failure
     * of the capture or playout device. */
    gboolean capture_warned;
    gboolean playout_warned;
    /* Duplex thread only: bus warnings not posted yet (GstMessage), each
     * waiting for its element's object lock to be free. */
    GPtrArray* pending_warnings;
};

static GMutex ctrl_mutex;
static GstDuplexAudioCtrl* the_ctrl;
static const GstDuplexAudioEngine* next_engine;

void gst_duplex_audio_ctrl_set_engine(const GstDuplexAudioEngine* engine) {
    g_mutex_lock(&ctrl_mutex);
    next_engine = engine;
    g_mutex_unlock(&ctrl_mutex);
}

gint64 gst_duplex_audio_ctrl_parse_late_threshold(const gchar* text) {
    if (text == NULL)
        return DEFAULT_LATE_THRESHOLD;
    /* Like the C library's conversion: leading digits count, text that does
     * not start with a number gives 0. */
    return (gint64)g_ascii_strtoll(text, NULL, 10);
}

/* ---- creation and references ---- */

static GstDuplexAudioCtrl* ctrl_new(void) {
    GstDuplexAudioCtrl* ctrl = g_new0(GstDuplexAudioCtrl, 1);
    ctrl->refcount = 1;
    g_mutex_init(&ctrl->sink_lock);
    g_mutex_init(&ctrl->src_lock);
    g_mutex_init(&ctrl->clock_lock);
    g_mutex_init(&ctrl->clock_id_lock);
    g_mutex_init(&ctrl->params_lock);
    ctrl->start_time = GST_CLOCK_TIME_NONE;
    ctrl->sinks = g_ptr_array_new();
    ctrl->srcs = g_ptr_array_new();
    ctrl->pending_warnings = g_ptr_array_new_with_free_func((GDestroyNotify)gst_message_unref);
    ctrl->handoff = g_new0(EngineHandoff, 1);
    ctrl->handoff->engine = next_engine != NULL ? next_engine : gst_duplex_audio_engine_audioio();
    ctrl->settings = g_new0(AudioIOSettings, 1);
    audio_instance_init_settings(ctrl->settings);
    if (g_getenv("SKELDA_AUDIO_SYNC_DEBUG") != NULL)
        ctrl->sync_trace = fopen("duplexaudioctrl_sync_debug.txt", "w");
    ctrl->late_threshold = gst_duplex_audio_ctrl_parse_late_threshold(
        g_getenv("ZELMOR_AUDIO_SKIP_PROCESS_WHEN_LATE_NANOSECONDS"));
    return ctrl;
}

/* The controller logs to the ring buffer's category, which registering
 * that type creates. */
static void ensure_debug_category(void) {
    g_type_ensure(DUPLEX_TYPE_AUDIO_RINGBUFFER);
}

GstDuplexAudioCtrl* gst_duplex_audio_ctrl_get(void) {
    ensure_debug_category();
    g_mutex_lock(&ctrl_mutex);
    if (the_ctrl == NULL)
        the_ctrl = ctrl_new();
    else
        the_ctrl->refcount++;
    GstDuplexAudioCtrl* ctrl = the_ctrl;
    g_mutex_unlock(&ctrl_mutex);
    return ctrl;
}

GstDuplexAudioCtrl* gst_duplex_audio_ctrl_ref(GstDuplexAudioCtrl* ctrl) {
    g_mutex_lock(&ctrl_mutex);
    ctrl->refcount++;
    g_mutex_unlock(&ctrl_mutex);
    return ctrl;
}

static void ctrl_stop_locked(GstDuplexAudioCtrl* ctrl);
static void join_stopped_thread(GstDuplexAudioCtrl* ctrl);

void gst_duplex_audio_ctrl_unref(GstDuplexAudioCtrl* ctrl) {
    if (ctrl == NULL) {
        ensure_debug_category();
        GST_WARNING("Unref with GstDuplexAudioCtrl == NULL !!!");
        return;
    }
    g_mutex_lock(&ctrl_mutex);
    if (--ctrl->refcount > 0) {
        g_mutex_unlock(&ctrl_mutex);
        return;
    }
    if (g_atomic_int_get(&ctrl->running))
        ctrl_stop_locked(ctrl);
    join_stopped_thread(ctrl);
    if (the_ctrl == ctrl)
        the_ctrl = NULL;
    g_mutex_unlock(&ctrl_mutex);

    for (guint i = 0; i < ctrl->sinks->len; i++)
        gst_object_unref(ctrl->sinks->pdata[i]);
    for (guint i = 0; i < ctrl->srcs->len; i++)
        gst_object_unref(ctrl->srcs->pdata[i]);
    g_ptr_array_free(ctrl->sinks, TRUE);
    g_ptr_array_free(ctrl->srcs, TRUE);
    g_ptr_array_free(ctrl->pending_warnings, TRUE);
    g_mutex_clear(&ctrl->sink_lock);
    g_mutex_clear(&ctrl->src_lock);
    g_mutex_clear(&ctrl->clock_lock);
    g_mutex_clear(&ctrl->clock_id_lock);
    g_mutex_clear(&ctrl->params_lock);
    g_free(ctrl->settings);
    g_free(ctrl->handoff);
    if (ctrl->clock != NULL)
        gst_object_unref(ctrl->clock);
    if (ctrl->sync_trace != NULL)
        fclose(ctrl->sync_trace);
    if (ctrl->test_params != NULL)
        gst_structure_free(ctrl->test_params);
    g_free(ctrl);
}

gboolean gst_duplex_audio_ctrl_set_clock(GstDuplexAudioCtrl* ctrl, GstClock* clock) {
    g_mutex_lock(&ctrl->clock_lock);
    if (clock != NULL)
        gst_object_replace((GstObject**)&ctrl->clock, GST_OBJECT(clock));
    g_mutex_unlock(&ctrl->clock_lock);
    return TRUE;
}

GstClockTime gst_duplex_audio_ctrl_get_start_time(GstDuplexAudioCtrl* ctrl) {
    return __atomic_load_n(&ctrl->start_time, __ATOMIC_ACQUIRE);
}

guint32 gst_duplex_audio_ctrl_get_cycle_count(GstDuplexAudioCtrl* ctrl) {
    return __atomic_load_n(&ctrl->cycle_count, __ATOMIC_ACQUIRE);
}

gboolean gst_duplex_audio_ctrl_is_engine_ready(GstDuplexAudioCtrl* ctrl) {
    return g_atomic_int_get(&ctrl->handoff->ready) != 0;
}

gint64 gst_duplex_audio_ctrl_get_late_threshold(GstDuplexAudioCtrl* ctrl) {
    return ctrl->late_threshold;
}

gboolean gst_duplex_audio_ctrl_is_running(GstDuplexAudioCtrl* ctrl) {
    return g_atomic_int_get(&ctrl->running) != 0;
}

void gst_duplex_audio_ctrl_set_test_params(GstDuplexAudioCtrl* ctrl, const GstStructure* params) {
    GstStructure* copy = params != NULL ? gst_structure_copy(params) : NULL;
    g_mutex_lock(&ctrl->params_lock);
    GstStructure* old = ctrl->test_params;
    ctrl->test_params = copy;
    g_mutex_unlock(&ctrl->params_lock);
    if (old != NULL)
        gst_structure_free(old);
}

GstStructure* gst_duplex_audio_ctrl_get_test_params(GstDuplexAudioCtrl* ctrl) {
    g_mutex_lock(&ctrl->params_lock);
    GstStructure* copy = ctrl->test_params != NULL ? gst_structure_copy(ctrl->test_params) : NULL;
    g_mutex_unlock(&ctrl->params_lock);
    return copy;
}

/* ---- ring buffer arrays ---- */

static void array_add(GMutex* lock, GPtrArray* array, DuplexAudioRingBuffer* rb) {
    g_mutex_lock(lock);
    guint index;
    if (!g_ptr_array_find(array, rb, &index))
        g_ptr_array_add(array, gst_object_ref(rb));
    g_mutex_unlock(lock);
}

static void array_remove(GMutex* lock, GPtrArray* array, DuplexAudioRingBuffer* rb) {
    g_mutex_lock(lock);
    gboolean removed = g_ptr_array_remove(array, rb);
    g_mutex_unlock(lock);
    if (removed)
        gst_object_unref(rb);
}

void gst_duplex_audio_ctrl_add_sink_ringbuffer(GstDuplexAudioCtrl* ctrl,
                                               DuplexAudioRingBuffer* rb) {
    array_add(&ctrl->sink_lock, ctrl->sinks, rb);
}

void gst_duplex_audio_ctrl_add_src_ringbuffer(GstDuplexAudioCtrl* ctrl, DuplexAudioRingBuffer* rb) {
    array_add(&ctrl->src_lock, ctrl->srcs, rb);
}

void gst_duplex_audio_ctrl_remove_sink_ringbuffer(GstDuplexAudioCtrl* ctrl,
                                                  DuplexAudioRingBuffer* rb) {
    array_remove(&ctrl->sink_lock, ctrl->sinks, rb);
}

void gst_duplex_audio_ctrl_remove_src_ringbuffer(GstDuplexAudioCtrl* ctrl,
                                                 DuplexAudioRingBuffer* rb) {
    array_remove(&ctrl->src_lock, ctrl->srcs, rb);
}

static gboolean any_started(GMutex* lock, GPtrArray* array) {
    gboolean started = FALSE;
    g_mutex_lock(lock);
    for (guint i = 0; i < array->len && !started; i++)
        started = g_atomic_int_get(&((DuplexAudioRingBuffer*)array->pdata[i])->started) != 0;
    g_mutex_unlock(lock);
    return started;
}

static void ctrl_start_locked(GstDuplexAudioCtrl* ctrl);

/* The controller whose duplex thread this is, if any. */
static GPrivate duplex_thread_of;

/* A thread that starts or stops the duplex thread waits for it with the
 * controller mutex held, so the duplex thread (a device-error handler that
 * starts or stops a ring buffer runs there) only tries that mutex, for as
 * long as it is asked to run: FALSE when it stopped without it. */
static gboolean lock_ctrl_mutex(GstDuplexAudioCtrl* ctrl) {
    if (g_private_get(&duplex_thread_of) != ctrl) {
        g_mutex_lock(&ctrl_mutex);
        return TRUE;
    }
    while (!g_mutex_trylock(&ctrl_mutex)) {
        if (!g_atomic_int_get(&ctrl->running))
            return FALSE;
        g_usleep(1000);
    }
    return TRUE;
}

void gst_duplex_audio_ctrl_check_ringbuffers(GstDuplexAudioCtrl* ctrl) {
    const gboolean sink_started = any_started(&ctrl->sink_lock, ctrl->sinks);
    const gboolean src_started = any_started(&ctrl->src_lock, ctrl->srcs);
    const gboolean wanted = sink_started || src_started;
    /* Stopped without the mutex: whoever holds it starts or stops the
     * thread after this one has ended. */
    if (!lock_ctrl_mutex(ctrl))
        return;
    const gboolean running = g_atomic_int_get(&ctrl->running) != 0;
    if (!running && wanted)
        ctrl_start_locked(ctrl);
    else if (running && !wanted)
        ctrl_stop_locked(ctrl);
    g_mutex_unlock(&ctrl_mutex);
}

/* The ring buffer's element with a new reference, or NULL. */
static GstElement* ringbuffer_element(DuplexAudioRingBuffer* rb) {
    return GST_ELEMENT(gst_object_get_parent(GST_OBJECT(rb)));
}

/* ---- the data steps ---- */

/* After a segment of rb was handed over, with its object lock released:
 * aligns a ring buffer that was started before the controller had a start
 * time, and moves the ring on. A source whose element's lock is taken is
 * not aligned yet: its segment is not handed on but written again at the
 * next cycle, so that its first segment is that of the cycle it is aligned
 * with. */
static void segment_moved(DuplexAudioRingBuffer* rb) {
    if (!g_atomic_int_get(&rb->aligned) && !duplex_audio_ringbuffer_try_align(rb))
        return;
    gst_audio_ring_buffer_advance(GST_AUDIO_RING_BUFFER(rb), 1);
}

gfloat* gst_duplex_audio_ctrl_get_sinks_buffer_mix(GstDuplexAudioCtrl* ctrl, gint samples,
                                                   gint* columns) {
    g_mutex_lock(&ctrl->sink_lock);
    const gint c = MAX((gint)ctrl->sinks->len, 1);
    gfloat* mix = g_new0(gfloat, (gsize)(samples + DUPLEX_AUDIO_POSITION_ROWS) * c);
    for (guint i = 0; i < ctrl->sinks->len; i++) {
        DuplexAudioRingBuffer* rb = ctrl->sinks->pdata[i];
        GstAudioRingBuffer* grb = GST_AUDIO_RING_BUFFER(rb);
        gboolean moved = FALSE;
        GST_OBJECT_LOCK(rb);
        gint segment = 0;
        guint8* data = NULL;
        gint len = 0;
        if (grb->acquired && gst_audio_ring_buffer_prepare_read(grb, &segment, &data, &len)) {
            ruvo_ring_take(grb);
            const gint actual_samples = len / (gint)sizeof(gfloat);
            g_assert(samples == actual_samples);
            mix[0 * c + i] = rb->x;
            mix[1 * c + i] = rb->y;
            mix[2 * c + i] = rb->z;
            const gfloat* in = (const gfloat*)data;
            for (gint s = 0; s < samples; s++)
                mix[(s + DUPLEX_AUDIO_POSITION_ROWS) * c + i] = in[s];
            gst_audio_ring_buffer_clear(grb, segment);
            ruvo_ring_give(grb);
            moved = TRUE;
        }
        GST_OBJECT_UNLOCK(rb);
        if (moved)
            segment_moved(rb);
    }
    g_mutex_unlock(&ctrl->sink_lock);
    *columns = c;
    return mix;
}

void gst_duplex_audio_ctrl_set_src_buffers(GstDuplexAudioCtrl* ctrl, const gfloat* mic,
                                           gint samples) {
    g_mutex_lock(&ctrl->src_lock);
    for (guint i = 0; i < ctrl->srcs->len; i++) {
        DuplexAudioRingBuffer* rb = ctrl->srcs->pdata[i];
        GstAudioRingBuffer* grb = GST_AUDIO_RING_BUFFER(rb);
        gboolean moved = FALSE;
        GST_OBJECT_LOCK(rb);
        gint segment = 0;
        guint8* data = NULL;
        gint len = 0;
        if (grb->acquired && gst_audio_ring_buffer_prepare_read(grb, &segment, &data, &len)) {
            ruvo_ring_take(grb);
            memcpy(data, mic, MIN((gsize)len, (gsize)samples * sizeof(gfloat)));
            ruvo_ring_give(grb);
            moved = TRUE;
        }
        GST_OBJECT_UNLOCK(rb);
        if (moved)
            segment_moved(rb);
    }
    g_mutex_unlock(&ctrl->src_lock);
}

/* ---- settings refresh and delay copy-back ---- */

/* The elements of the array's ring buffers (only the started ones, if
 * asked), each with a new reference. */
static GPtrArray* elements_of(GMutex* lock, GPtrArray* array, gboolean started_only) {
    GPtrArray* elements = g_ptr_array_new_with_free_func(gst_object_unref);
    g_mutex_lock(lock);
    for (guint i = 0; i < array->len; i++) {
        DuplexAudioRingBuffer* rb = array->pdata[i];
        if (started_only && !g_atomic_int_get(&rb->started))
            continue;
        GstElement* element = ringbuffer_element(rb);
        if (element != NULL)
            g_ptr_array_add(elements, element);
    }
    g_mutex_unlock(lock);
    return elements;
}

/* The element of a started ring buffer, if it is of the given type, with a
 * new reference; or NULL. */
static GstElement* started_element_of(DuplexAudioRingBuffer* rb, GType type) {
    if (!g_atomic_int_get(&rb->started))
        return NULL;
    GstElement* element = ringbuffer_element(rb);
    if (element != NULL && !G_TYPE_CHECK_INSTANCE_TYPE(element, type)) {
        gst_object_unref(element);
        element = NULL;
    }
    return element;
}

/* An element's device name (NULL: none) becomes the name of its own
 * direction, its converse name that of the other direction while that is
 * still empty. */
static void take_device_names(char own[AUDIO_TEXT_LEN], char other[AUDIO_TEXT_LEN],
                              const gchar* name, const gchar* converse) {
    if (name != NULL)
        audio_copy_text(own, AUDIO_TEXT_LEN, name);
    if (converse != NULL && other[0] == '\0')
        audio_copy_text(other, AUDIO_TEXT_LEN, converse);
}

/* A started ring buffer and its element, each with a new reference. */
typedef struct {
    DuplexAudioRingBuffer* rb;
    GstElement* element;
} StartedRing;

static void started_ring_clear(gpointer data) {
    StartedRing* ring = data;
    gst_object_unref(ring->element);
    gst_object_unref(ring->rb);
}

/* The array's started ring buffers whose element is of the given type,
 * taken under the list lock; what the duplex thread then does with them
 * (an element's object lock, a ring buffer's) happens after the list lock
 * was released, since GStreamer holds an element's object lock around
 * calls that reach the list locks. */
static GArray* started_rings_of(GMutex* lock, GPtrArray* array, GType type) {
    GArray* rings = g_array_new(FALSE, FALSE, sizeof(StartedRing));
    g_array_set_clear_func(rings, started_ring_clear);
    g_mutex_lock(lock);
    for (guint i = 0; i < array->len; i++) {
        DuplexAudioRingBuffer* rb = array->pdata[i];
        GstElement* element = started_element_of(rb, type);
        if (element == NULL)
            continue;
        const StartedRing ring = {gst_object_ref(rb), element};
        g_array_append_val(rings, ring);
    }
    g_mutex_unlock(lock);
    return rings;
}

/* The duplex thread's reads and writes of an element's settings. A thread
 * that starts or stops a ring buffer, and with it this thread, may hold the
 * element's object lock (GStreamer does while it starts a sink's ring
 * buffer; an application may): the duplex thread only tries that lock, and
 * leaves what it could not do to a later cycle. */

/* Reads the started elements' settings into the settings block and the
 * sinks' positions into their ring buffers, all at once: while an
 * element's lock is taken nothing changes. Returns whether it refreshed. */
static gboolean refresh_settings(GstDuplexAudioCtrl* ctrl) {
    GArray* sinks = started_rings_of(&ctrl->sink_lock, ctrl->sinks, GST_TYPE_DUPLEX_AUDIO_SINK);
    GArray* srcs = started_rings_of(&ctrl->src_lock, ctrl->srcs, GST_TYPE_DUPLEX_AUDIO_SRC);
    GstDuplexAudioSinkConfig* sink_cfg = g_new0(GstDuplexAudioSinkConfig, MAX(sinks->len, 1));
    GstDuplexAudioSrcConfig* src_cfg = g_new0(GstDuplexAudioSrcConfig, MAX(srcs->len, 1));
    gboolean all_read = TRUE;
    for (guint i = 0; i < sinks->len && all_read; i++)
        all_read = gst_duplex_audio_sink_try_read_config(
            GST_DUPLEX_AUDIO_SINK(g_array_index(sinks, StartedRing, i).element), &sink_cfg[i]);
    for (guint i = 0; i < srcs->len && all_read; i++)
        all_read = gst_duplex_audio_src_try_read_config(
            GST_DUPLEX_AUDIO_SRC(g_array_index(srcs, StartedRing, i).element), &src_cfg[i]);

    if (all_read) {
        AudioIOSettings* s = ctrl->settings;
        s->capture_device[0] = '\0';
        s->playout_device[0] = '\0';
        /* Recomputed each time from the defaults, so that a flag follows the
         * elements that take part now. */
        s->use_aec = 1;
        s->use_agc = 1;
        s->use_acc = 1;
        s->use_test_device = 0;
        for (guint i = 0; i < sinks->len; i++) {
            const GstDuplexAudioSinkConfig* cfg = &sink_cfg[i];
            DuplexAudioRingBuffer* rb = g_array_index(sinks, StartedRing, i).rb;
            s->use_test_device |= cfg->use_test_device ? 1 : 0;
            GST_OBJECT_LOCK(rb);
            rb->x = cfg->x;
            rb->y = cfg->y;
            rb->z = cfg->z;
            GST_OBJECT_UNLOCK(rb);
            take_device_names(s->playout_device, s->capture_device, cfg->device_name,
                              cfg->converse_device_name);
        }
        for (guint i = 0; i < srcs->len; i++) {
            const GstDuplexAudioSrcConfig* cfg = &src_cfg[i];
            s->use_test_device |= cfg->use_test_device ? 1 : 0;
            s->use_aec &= cfg->enable_aec ? 1 : 0;
            s->use_agc &= cfg->enable_agc ? 1 : 0;
            s->use_acc &= cfg->enable_acc ? 1 : 0;
            take_device_names(s->capture_device, s->playout_device, cfg->device_name,
                              cfg->converse_device_name);
        }
    }

    for (guint i = 0; i < sinks->len; i++) {
        g_free(sink_cfg[i].device_name);
        g_free(sink_cfg[i].converse_device_name);
    }
    for (guint i = 0; i < srcs->len; i++) {
        g_free(src_cfg[i].device_name);
        g_free(src_cfg[i].converse_device_name);
    }
    g_free(sink_cfg);
    g_free(src_cfg);
    g_array_free(sinks, TRUE);
    g_array_free(srcs, TRUE);
    return all_read;
}

/* The engine's delays into the started elements; an element whose lock is
 * taken gets them at a later cycle. */
static void copy_delays(GstDuplexAudioCtrl* ctrl) {
    GPtrArray* sinks = elements_of(&ctrl->sink_lock, ctrl->sinks, TRUE);
    for (guint i = 0; i < sinks->len; i++) {
        if (GST_IS_DUPLEX_AUDIO_SINK(sinks->pdata[i]))
            gst_duplex_audio_sink_try_copy_speaker_delay(sinks->pdata[i],
                                                         ctrl->settings->speaker_delay);
    }
    g_ptr_array_free(sinks, TRUE);
    GPtrArray* srcs = elements_of(&ctrl->src_lock, ctrl->srcs, TRUE);
    for (guint i = 0; i < srcs->len; i++) {
        if (GST_IS_DUPLEX_AUDIO_SRC(srcs->pdata[i]))
            gst_duplex_audio_src_try_set_mic_delay(srcs->pdata[i], ctrl->settings->mic_delay);
    }
    g_ptr_array_free(srcs, TRUE);
}

/* ---- device errors ---- */

GstStructure* gst_duplex_audio_ctrl_error_info(const audio_error_record* record) {
    gchar details[AUDIO_TEXT_LEN];
    gchar name[AUDIO_TEXT_LEN];
    audio_copy_text(details, sizeof details, record->error_details);
    audio_copy_text(name, sizeof name, record->device_name);
    const gchar* kind = record->error == AUDIO_ERROR_OPEN_FAILED    ? "open-failed"
                        : record->error == AUDIO_ERROR_UNRESPONSIVE ? "unresponsive"
                                                                    : "unspecified";
    return gst_structure_new(
        "AudioDeviceErrorInfo", "error", G_TYPE_STRING, kind, "platform-error", G_TYPE_UINT,
        (guint)record->platform_error, "error-details", G_TYPE_STRING, details, "error-severity",
        G_TYPE_UINT, (guint)record->error_severity, "device-name", G_TYPE_STRING, name, NULL);
}

/* Emits on every element of the array; the handlers run after the list
 * lock is released, so that they may change the elements' state. */
static void emit_device_error(GMutex* lock, GPtrArray* array, const audio_error_record* record) {
    GPtrArray* elements = elements_of(lock, array, FALSE);
    for (guint i = 0; i < elements->len; i++) {
        GstStructure* info = gst_duplex_audio_ctrl_error_info(record);
        g_signal_emit_by_name(elements->pdata[i], "audio-device-error", info);
        gst_structure_free(info);
    }
    g_ptr_array_free(elements, TRUE);
}

/* Windows' "class not registered": the audio endpoints' enumerator has no
 * registration on the machine, so no device can be opened at all. */
#define PLATFORM_ERROR_CLASS_NOT_REGISTERED 0x80040154u

/* What is missing, in words, for the platform errors that say it. */
static const gchar* platform_error_cause(guint platform_error) {
    if (platform_error == PLATFORM_ERROR_CLASS_NOT_REGISTERED)
        return "the audio endpoints are not registered on this machine";
    return NULL;
}

/* Posts the warnings waiting for their element's object lock, which
 * guards the element's bus: those whose element's lock is taken wait for a
 * later cycle. The bus is the one the element has now. */
static void post_pending_warnings(GstDuplexAudioCtrl* ctrl) {
    for (guint i = 0; i < ctrl->pending_warnings->len;) {
        GstMessage* message = ctrl->pending_warnings->pdata[i];
        GstElement* element = GST_ELEMENT(GST_MESSAGE_SRC(message));
        if (!GST_OBJECT_TRYLOCK(element)) {
            i++;
            continue;
        }
        GstBus* bus = element->bus != NULL ? gst_object_ref(element->bus) : NULL;
        GST_OBJECT_UNLOCK(element);
        g_ptr_array_steal_index(ctrl->pending_warnings, i);
        if (bus != NULL) {
            gst_bus_post(bus, message);
            gst_object_unref(bus);
        } else {
            gst_message_unref(message);
        }
    }
}

/* Posts the failure as an element warning on the bus of every element of
 * the array (the signal's structure as its details), so that applications
 * and gst-launch-1.0 see it. Streaming goes on with silence: the engine
 * opens the device again after its back-off, for instance once the
 * endpoints are registered. The messages are made without the elements'
 * locks, and posted as their locks allow. */
static void post_device_warning(GstDuplexAudioCtrl* ctrl, GMutex* lock, GPtrArray* array,
                                const audio_error_record* record, gboolean capture) {
    GPtrArray* elements = elements_of(lock, array, FALSE);
    gchar details[AUDIO_TEXT_LEN];
    gchar name[AUDIO_TEXT_LEN];
    audio_copy_text(details, sizeof details, record->error_details);
    audio_copy_text(name, sizeof name, record->device_name);
    const gchar* direction = capture ? "capture" : "playout";
    gchar* device = name[0] != '\0' ? g_strdup_printf("%s device \"%s\"", direction, name)
                                    : g_strdup_printf("default %s device", direction);
    const gint code = record->error != AUDIO_ERROR_OPEN_FAILED ? GST_RESOURCE_ERROR_FAILED
                      : capture                                ? GST_RESOURCE_ERROR_OPEN_READ
                                                               : GST_RESOURCE_ERROR_OPEN_WRITE;
    const gchar* cause = platform_error_cause((guint)record->platform_error);
    for (guint i = 0; i < elements->len; i++) {
        gchar* text =
            cause != NULL
                ? g_strdup_printf("Could not open the %s: %s; the stream carries silence until "
                                  "it opens.",
                                  device, cause)
            : record->error == AUDIO_ERROR_OPEN_FAILED
                ? g_strdup_printf("Could not open the %s; the stream carries silence until it "
                                  "opens.",
                                  device)
                : g_strdup_printf("The %s stopped working; the stream carries silence until it "
                                  "works again.",
                                  device);
        gchar* debug = g_strdup_printf("%s (0x%08X)", details, (guint)record->platform_error);
        GError* error = g_error_new_literal(GST_RESOURCE_ERROR, code, text);
        GST_WARNING_OBJECT(elements->pdata[i], "%s: %s", text, debug);
        /* Takes the structure. */
        g_ptr_array_add(ctrl->pending_warnings, gst_message_new_warning_with_details(
                                                    GST_OBJECT(elements->pdata[i]), error, debug,
                                                    gst_duplex_audio_ctrl_error_info(record)));
        g_error_free(error);
        g_free(debug);
        g_free(text);
    }
    g_free(device);
    g_ptr_array_free(elements, TRUE);
    post_pending_warnings(ctrl);
}

/* One bus warning per failure of a direction: a failure lasts from its
 * first error record until a poll finds no new record although the engine
 * was free to reopen the device since the poll before. Runs at each error
 * poll, before the back-off is applied. */
static void end_recovered_failure(const audio_error_record* record, gboolean* warned) {
    if (record->error == 0 && !record->reopen_blocked)
        *warned = FALSE;
}

static void apply_backoff(audio_error_record* record) {
    if (!record->reopen_blocked)
        return;
    if (record->backoff_stage)
        record->reopen_blocked = 0;
    else
        record->backoff_stage = 1;
}

/* ---- the engine thread ---- */

static gpointer engine_thread(gpointer data) {
    EngineStart* start = data;
    EngineHandoff* h = start->handoff;
    const GstDuplexAudioEngine* engine = h->engine;
    g_mutex_lock(&h->lock);
    audio_mmcss_enter(&start->mm_module, &start->mm_task);
    if (engine != NULL) {
        h->instance = engine->create(start->clock, start->period_ms, start->use_test_device,
                                     start->test_params);
        g_atomic_int_set(&h->ready, engine->init_io(h->instance, &h->settings));
    }
    while (!h->stop) {
        while (!h->stop && h->command == COMMAND_NONE)
            g_cond_wait(&h->posted, &h->lock);
        if (h->stop)
            break;
        if (h->command == COMMAND_PROCESS)
            engine->process_float(h->instance, h->mix, h->mic, h->count, h->channels, h->offset,
                                  &h->settings);
        else if (h->command == COMMAND_HANDLE_ERRORS)
            engine->handle_any_errors(h->instance, &h->settings);
        h->command = COMMAND_NONE;
        h->command_done = 1;
        g_cond_signal(&h->done);
    }
    g_atomic_int_set(&h->ready, 0);
    g_mutex_unlock(&h->lock);
    if (engine != NULL) {
        engine->deinit_io(h->instance);
        engine->destroy(h->instance);
    }
    h->instance = NULL;
    audio_mmcss_leave(&start->mm_module, &start->mm_task);
    if (start->test_params != NULL)
        gst_structure_free(start->test_params);
    gst_object_unref(start->clock);
    g_free(start);
    return NULL;
}

static void engine_start(GstDuplexAudioCtrl* ctrl, GstClock* clock, gint use_test_device,
                         const GstStructure* params) {
    EngineHandoff* h = ctrl->handoff;
    g_mutex_init(&h->lock);
    g_cond_init(&h->posted);
    g_cond_init(&h->done);
    g_mutex_lock(&h->lock);
    h->instance = NULL;
    h->command = COMMAND_NONE;
    h->command_done = 0;
    h->mix = NULL;
    h->mic = NULL;
    h->count = h->channels = h->offset = 0;
    g_atomic_int_set(&h->ready, 0);
    h->stop = 0;
    h->settings = *ctrl->settings;
    g_mutex_unlock(&h->lock);
    EngineStart* start = g_new0(EngineStart, 1);
    start->handoff = h;
    start->clock = gst_object_ref(clock);
    start->period_ms = 10;
    start->use_test_device = use_test_device;
    start->test_params = params != NULL ? gst_structure_copy(params) : NULL;
    h->thread = g_thread_new("duplex-engine", engine_thread, start);
    audio_mmcss_enter(&h->duplex_mm_module, &h->duplex_mm_task);
}

static void engine_stop(GstDuplexAudioCtrl* ctrl) {
    EngineHandoff* h = ctrl->handoff;
    audio_mmcss_leave(&h->duplex_mm_module, &h->duplex_mm_task);
    g_mutex_lock(&h->lock);
    h->stop = 1;
    g_cond_signal(&h->posted);
    g_mutex_unlock(&h->lock);
    g_thread_join(h->thread);
    h->thread = NULL;
    g_cond_clear(&h->posted);
    g_cond_clear(&h->done);
    g_mutex_clear(&h->lock);
}

/* Runs one command on the engine thread and waits for it; nothing when the
 * engine is not ready. */
static void engine_command(GstDuplexAudioCtrl* ctrl, gint command, const gfloat* mix, gfloat* mic,
                           gint channels) {
    EngineHandoff* h = ctrl->handoff;
    g_mutex_lock(&h->lock);
    if (g_atomic_int_get(&h->ready)) {
        h->mix = mix;
        h->mic = mic;
        h->count = DUPLEX_AUDIO_SAMPLES;
        h->channels = channels;
        h->offset = DUPLEX_AUDIO_POSITION_ROWS;
        h->settings = *ctrl->settings;
        h->command_done = 0;
        h->command = command;
        g_cond_signal(&h->posted);
        while (!h->command_done)
            g_cond_wait(&h->done, &h->lock);
        *ctrl->settings = h->settings;
        h->command = COMMAND_NONE;
    }
    g_mutex_unlock(&h->lock);
}

/* ---- the duplex thread ---- */

typedef struct {
    guint32 number;
    GstClockTime end;
    GstClockTimeDiff duration;
    GstClockTimeDiff late;
    GstClockTimeDiff wait;
    GstClockTimeDiff late_from_wait;
    GstClockTimeDiff init;
    GstClockTimeDiff get_sink;
    GstClockTimeDiff process;
    GstClockTimeDiff set_src;
} CycleStats;

static void log_stats(const CycleStats* st, const AudioIOSettings* s) {
    GST_CAT_DEBUG(duplex_audio_stats_debug,
                  "%s:\t%d\t%u:%02u:%02u.%09u\t%" G_GINT64_FORMAT "\t%" G_GINT64_FORMAT
                  "\t%" G_GINT64_FORMAT "\t%" G_GINT64_FORMAT "\t%" G_GINT64_FORMAT
                  "\t%" G_GINT64_FORMAT "\t%" G_GINT64_FORMAT "\t%" G_GINT64_FORMAT
                  "\t%" G_GINT64_FORMAT "\t%" G_GINT64_FORMAT "\t%" G_GINT64_FORMAT
                  "\t%" G_GINT64_FORMAT "\t%" G_GINT64_FORMAT "\n",
                  "duplex_audio_stats", (gint)st->number, GST_TIME_ARGS(st->end), st->duration,
                  st->late, st->wait, st->late_from_wait, st->init, st->get_sink, st->process,
                  st->set_src, (gint64)s->aio_init, (gint64)s->aio_capture, (gint64)s->aio_process,
                  (gint64)s->aio_playout, (gint64)s->aio_cleanup);
}

static gpointer duplex_thread(gpointer data) {
    GstDuplexAudioCtrl* ctrl = data;
    g_private_set(&duplex_thread_of, ctrl);
    GstStructure* params = gst_duplex_audio_ctrl_get_test_params(ctrl);
    gboolean refreshed = refresh_settings(ctrl);
    copy_delays(ctrl);

    /* The engine starts with the elements' settings: a refresh an element's
     * lock put off is done again first. */
    GstClock* clock = NULL;
    for (;;) {
        if (!refreshed)
            refreshed = refresh_settings(ctrl);
        g_mutex_lock(&ctrl->clock_lock);
        if (ctrl->clock != NULL && refreshed)
            clock = gst_object_ref(ctrl->clock);
        g_mutex_unlock(&ctrl->clock_lock);
        if (clock != NULL)
            break;
        if (!g_atomic_int_get(&ctrl->running)) {
            if (params != NULL)
                gst_structure_free(params);
            return NULL;
        }
        g_usleep(CLOCK_POLL_US);
    }

    engine_start(ctrl, clock, ctrl->settings->use_test_device, params);
    if (params != NULL)
        gst_structure_free(params);

    const GstClockTime start_time = gst_clock_get_time(clock);
    ctrl->capture_warned = FALSE;
    ctrl->playout_warned = FALSE;
    __atomic_store_n(&ctrl->cycle_count, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&ctrl->start_time, start_time, __ATOMIC_RELEASE);
    if (duplex_audio_stats_debug == NULL)
        GST_DEBUG_CATEGORY_INIT(duplex_audio_stats_debug, "duplex_audio_stats", 0,
                                "Timing statistics for Duplex Audio Class");
    const gboolean stats =
        gst_debug_category_get_threshold(duplex_audio_stats_debug) >= GST_LEVEL_DEBUG;

    gfloat mic[DUPLEX_AUDIO_SAMPLES];
    CycleStats prev = {0};
    GstClockTime prev_end = 0;
    GstClockTime prev_prev_end = 0;

    while (g_atomic_int_get(&ctrl->running)) {
        const guint32 n = gst_duplex_audio_ctrl_get_cycle_count(ctrl);
        const GstClockTime target = start_time + (GstClockTime)n * DUPLEX_AUDIO_PERIOD_NS;
        if (stats && n % HEADER_INTERVAL == 0)
            GST_CAT_DEBUG(duplex_audio_stats_debug,
                          "%s (headers):\tloop_number\tloop_end_time\tloop_duration\tlate_for_sync_"
                          "time\twait\tlate_from_wait\tinit\tget_sink_buffer\tdevice_process\tset_"
                          "src_buffer\taio_init\taio_capture\taio_process\taio_playout\taio_"
                          "cleanup\n",
                          "duplex_audio_stats");
        if (n > 0) {
            if (stats) {
                prev.duration = GST_CLOCK_DIFF(prev_prev_end, prev_end);
                log_stats(&prev, ctrl->settings);
            }
        } else {
            prev_end = prev_prev_end = gst_clock_get_time(clock);
        }
        AudioIOSettings* s = ctrl->settings;
        s->aio_init = s->aio_capture = s->aio_process = s->aio_playout = s->aio_cleanup = 0;

        CycleStats cur = {0};
        cur.number = n;
        const GstClockTimeDiff late = GST_CLOCK_DIFF(target, gst_clock_get_time(clock));
        gboolean skip = FALSE;
        if (late <= 0) {
            g_mutex_lock(&ctrl->clock_id_lock);
            if (!g_atomic_int_get(&ctrl->running)) {
                g_mutex_unlock(&ctrl->clock_id_lock);
                break;
            }
            GstClockID id = gst_clock_new_single_shot_id(clock, target);
            ctrl->pending_id = gst_clock_id_ref(id);
            g_mutex_unlock(&ctrl->clock_id_lock);
            const GstClockTime before = gst_clock_get_time(clock);
            gst_clock_id_wait(id, NULL);
            const GstClockTime after = gst_clock_get_time(clock);
            g_mutex_lock(&ctrl->clock_id_lock);
            gst_clock_id_unref(ctrl->pending_id);
            ctrl->pending_id = NULL;
            g_mutex_unlock(&ctrl->clock_id_lock);
            gst_clock_id_unref(id);
            cur.wait = GST_CLOCK_DIFF(before, after);
            cur.late_from_wait = MAX(GST_CLOCK_DIFF(target, after), 0);
        } else {
            cur.late = late;
            if (ctrl->late_threshold > 0 && late > ctrl->late_threshold) {
                skip = TRUE;
                GST_WARNING("Duplex-thread is %u:%02u:%02u.%09u late, skipping process-call\n",
                            GST_TIME_ARGS((GstClockTime)late));
            }
        }
        if (!g_atomic_int_get(&ctrl->running))
            break;

        if (ctrl->sync_trace != NULL) {
            fprintf(ctrl->sync_trace, "%" G_GUINT64_FORMAT "\n", gst_clock_get_time(clock));
            fflush(ctrl->sync_trace);
        }
        const gboolean ready = g_atomic_int_get(&ctrl->handoff->ready) != 0;
        const GstClockTime t_init = gst_clock_get_time(clock);
        if (ready)
            refresh_settings(ctrl);
        gint columns = 1;
        gfloat* mix =
            gst_duplex_audio_ctrl_get_sinks_buffer_mix(ctrl, DUPLEX_AUDIO_SAMPLES, &columns);
        const GstClockTime t_mix = gst_clock_get_time(clock);
        if (ready && !skip)
            engine_command(ctrl, COMMAND_PROCESS, mix, mic, columns);
        else
            memset(mic, 0, sizeof mic);
        const GstClockTime t_process = gst_clock_get_time(clock);
        gst_duplex_audio_ctrl_set_src_buffers(ctrl, mic, DUPLEX_AUDIO_SAMPLES);
        const GstClockTime t_end = gst_clock_get_time(clock);

        const guint32 done = n + 1;
        __atomic_store_n(&ctrl->cycle_count, done, __ATOMIC_RELEASE);
        cur.init = GST_CLOCK_DIFF(prev_end, t_init) - cur.wait;
        cur.get_sink = GST_CLOCK_DIFF(t_init, t_mix);
        cur.process = GST_CLOCK_DIFF(t_mix, t_process);
        cur.set_src = GST_CLOCK_DIFF(t_process, t_end);
        cur.end = t_end;
        prev = cur;
        prev_prev_end = prev_end;
        prev_end = t_end;

        if (ready)
            copy_delays(ctrl);
        if (done % ERROR_POLL_INTERVAL == 0) {
            engine_command(ctrl, COMMAND_HANDLE_ERRORS, NULL, NULL, columns);
            end_recovered_failure(&s->capture_error, &ctrl->capture_warned);
            end_recovered_failure(&s->playout_error, &ctrl->playout_warned);
            apply_backoff(&s->capture_error);
            apply_backoff(&s->playout_error);
        }
        if (s->capture_error.error != 0 && !s->capture_error.reported) {
            emit_device_error(&ctrl->src_lock, ctrl->srcs, &s->capture_error);
            s->capture_error.reported = 1;
            if (!ctrl->capture_warned)
                post_device_warning(ctrl, &ctrl->src_lock, ctrl->srcs, &s->capture_error, TRUE);
            ctrl->capture_warned = TRUE;
        }
        if (s->playout_error.error != 0 && !s->playout_error.reported) {
            emit_device_error(&ctrl->sink_lock, ctrl->sinks, &s->playout_error);
            s->playout_error.reported = 1;
            if (!ctrl->playout_warned)
                post_device_warning(ctrl, &ctrl->sink_lock, ctrl->sinks, &s->playout_error, FALSE);
            ctrl->playout_warned = TRUE;
        }
        post_pending_warnings(ctrl);
        g_free(mix);
    }

    /* A warning still waiting for its element's lock goes with the thread. */
    g_ptr_array_set_size(ctrl->pending_warnings, 0);
    engine_stop(ctrl);
    gst_object_unref(clock);
    return NULL;
}

/* A duplex thread that stopped itself (below) ends on its own; it is joined
 * before the next one starts and when the controller goes. */
static void join_stopped_thread(GstDuplexAudioCtrl* ctrl) {
    if (ctrl->thread != NULL && ctrl->thread != g_thread_self()) {
        g_thread_join(ctrl->thread);
        ctrl->thread = NULL;
    }
}

static void ctrl_start_locked(GstDuplexAudioCtrl* ctrl) {
    if (g_atomic_int_get(&ctrl->running)) {
        GST_WARNING("duplex audio thread already started...");
        return;
    }
    join_stopped_thread(ctrl);
    g_atomic_int_set(&ctrl->running, 1);
    ctrl->thread = g_thread_new("duplex-audio", duplex_thread, ctrl);
}

static void ctrl_stop_locked(GstDuplexAudioCtrl* ctrl) {
    if (!g_atomic_int_get(&ctrl->running)) {
        GST_WARNING("duplex audio thread already stopped...");
        return;
    }
    g_atomic_int_set(&ctrl->running, 0);
    g_mutex_lock(&ctrl->clock_id_lock);
    if (ctrl->pending_id != NULL)
        gst_clock_id_unschedule(ctrl->pending_id);
    g_mutex_unlock(&ctrl->clock_id_lock);
    /* A device-error handler that stops its element runs on the duplex
     * thread itself, which then leaves its loop without being joined here. */
    if (ctrl->thread == g_thread_self())
        return;
    g_thread_join(ctrl->thread);
    ctrl->thread = NULL;
}

void gst_duplex_audio_ctrl_start(GstDuplexAudioCtrl* ctrl) {
    g_mutex_lock(&ctrl_mutex);
    ctrl_start_locked(ctrl);
    g_mutex_unlock(&ctrl_mutex);
}

void gst_duplex_audio_ctrl_stop(GstDuplexAudioCtrl* ctrl) {
    g_mutex_lock(&ctrl_mutex);
    ctrl_stop_locked(ctrl);
    g_mutex_unlock(&ctrl_mutex);
}

/* ---- device lists ---- */

static void add_device(const char* name, int is_default, void* user) {
    GValueArray* array = user;
    GValue value = G_VALUE_INIT;
    g_value_init(&value, G_TYPE_STRING);
    g_value_set_string(&value, name);
    if (is_default)
        g_value_array_prepend(array, &value);
    else
        g_value_array_append(array, &value);
    g_value_unset(&value);
}

static GValueArray* list_devices(GstDuplexAudioCtrl* ctrl, gboolean capture) {
    const GstDuplexAudioEngine* engine = ctrl->handoff->engine;
    GValueArray* array = g_value_array_new(0);
    if (engine != NULL)
        (capture ? engine->list_capture_devices : engine->list_playout_devices)(add_device, array);
    return array;
}

GValueArray* gst_duplex_audio_ctrl_list_capture_devices(GstDuplexAudioCtrl* ctrl) {
    return list_devices(ctrl, TRUE);
}

GValueArray* gst_duplex_audio_ctrl_list_playout_devices(GstDuplexAudioCtrl* ctrl) {
    return list_devices(ctrl, FALSE);
}

/* ---- element helpers ---- */

const gchar* gst_duplex_audio_transition_name(GstStateChange transition) {
    switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY:
        return "GST_STATE_CHANGE_NULL_TO_READY";
    case GST_STATE_CHANGE_READY_TO_PAUSED:
        return "GST_STATE_CHANGE_READY_TO_PAUSED";
    case GST_STATE_CHANGE_PAUSED_TO_PLAYING:
        return "GST_STATE_CHANGE_PAUSED_TO_PLAYING";
    case GST_STATE_CHANGE_PLAYING_TO_PAUSED:
        return "GST_STATE_CHANGE_PLAYING_TO_PAUSED";
    case GST_STATE_CHANGE_PAUSED_TO_READY:
        return "GST_STATE_CHANGE_PAUSED_TO_READY";
    case GST_STATE_CHANGE_READY_TO_NULL:
        return "GST_STATE_CHANGE_READY_TO_NULL";
    default:
        return "UNKNOWN STATE TRANSITION";
    }
}

void gst_duplex_audio_replace_string(GstObject* element, gchar** field, const gchar* value) {
    gchar* copy = g_strdup(value);
    GST_OBJECT_LOCK(element);
    gchar* old = *field;
    *field = copy;
    GST_OBJECT_UNLOCK(element);
    g_free(old);
}

void gst_duplex_audio_install_shared_properties(GObjectClass* klass, guint device_name_id,
                                                guint use_test_device_id, guint converse_id,
                                                guint test_params_id) {
    const GParamFlags rw = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS;
    g_object_class_install_property(
        klass, device_name_id,
        g_param_spec_string("device-name", "Device name", "Name of the sound device", NULL, rw));
    g_object_class_install_property(
        klass, use_test_device_id,
        g_param_spec_boolean("use-test-device", "Enable TestDevice",
                             "Using a test-device instead of hardware-devices", FALSE, rw));
    g_object_class_install_property(
        klass, converse_id,
        g_param_spec_string("converse-device-name", "Converse device name",
                            "Name of the converse sound device", NULL, rw));
    g_object_class_install_property(
        klass, test_params_id,
        g_param_spec_boxed("test-params", "Test parameters",
                           "Test parameters for platform specific configuration for tests",
                           GST_TYPE_STRUCTURE, rw));
    g_signal_new("audio-device-error", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, NULL, NULL,
                 NULL, G_TYPE_NONE, 1, GST_TYPE_STRUCTURE);
}
