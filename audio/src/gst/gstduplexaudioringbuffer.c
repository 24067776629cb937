/* DuplexAudioRingBuffer: fixed 10 ms segments, served by the duplex
 * controller, aligned with the controller's cycle timeline. */
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include "gstduplexaudioringbuffer.h"

#include "gstduplexaudiosrc.h"

GST_DEBUG_CATEGORY(duplex_audio_device_debug);
#define GST_CAT_DEFAULT duplex_audio_device_debug

#define SINK_SEGMENTS 200
#define SRC_SEGMENTS 50

G_DEFINE_TYPE_WITH_CODE(DuplexAudioRingBuffer, duplex_audio_ringbuffer, GST_TYPE_AUDIO_RING_BUFFER,
                        GST_DEBUG_CATEGORY_INIT(duplex_audio_device_debug, "Duplex Audio Device", 0,
                                                "Duplex Audio Class"));

/* 1: playout, 0: capture, -1: neither (by the parent's pads). */
static gint direction_of(GstObject* parent) {
    gint dir = -1;
    if (parent != NULL && GST_IS_ELEMENT(parent)) {
        GstElement* element = GST_ELEMENT(parent);
        GST_OBJECT_LOCK(element);
        if (element->numsinkpads == 1)
            dir = 1;
        else if (element->numsrcpads == 1)
            dir = 0;
        GST_OBJECT_UNLOCK(element);
    }
    return dir;
}

DuplexAudioRingBuffer* duplex_audio_ringbuffer_new(GstDuplexAudioCtrl* ctrl, GstElement* element) {
    DuplexAudioRingBuffer* rb = g_object_new(DUPLEX_TYPE_AUDIO_RINGBUFFER, NULL);
    rb->ctrl = gst_duplex_audio_ctrl_ref(ctrl);
    rb->direction = direction_of(GST_OBJECT(element));
    return rb;
}

gboolean duplex_audio_ringbuffer_is_sink(DuplexAudioRingBuffer* rb) {
    return rb->direction == 1;
}

/* FALSE when only trying and the source's object lock is taken. */
static gboolean align_at(DuplexAudioRingBuffer* rb, guint32 cycles, gboolean try_only) {
    const GstClockTime start = gst_duplex_audio_ctrl_get_start_time(rb->ctrl);
    GstObject* parent = gst_object_get_parent(GST_OBJECT(rb));
    if (parent == NULL)
        return TRUE;
    gboolean aligned = TRUE;
    if (rb->direction == 1) {
        gst_audio_ring_buffer_advance(GST_AUDIO_RING_BUFFER(rb), cycles);
        GstAudioBaseSink* sink = GST_AUDIO_BASE_SINK(parent);
        if (sink->provided_clock != NULL)
            gst_clock_set_calibration(sink->provided_clock, 0, start, 1, 1);
    } else if (rb->direction == 0 && GST_IS_DUPLEX_AUDIO_SRC(parent)) {
        GstDuplexAudioSrc* src = GST_DUPLEX_AUDIO_SRC(parent);
        const GstClockTime time = start + (GstClockTime)cycles * DUPLEX_AUDIO_PERIOD_NS;
        if (try_only)
            aligned = gst_duplex_audio_src_try_set_ts_offset(src, time);
        else
            gst_duplex_audio_src_set_ts_offset(src, time);
    }
    if (aligned)
        g_atomic_int_set(&rb->aligned, 1);
    gst_object_unref(parent);
    return aligned;
}

void duplex_audio_ringbuffer_align(DuplexAudioRingBuffer* rb) {
    align_at(rb, gst_duplex_audio_ctrl_get_cycle_count(rb->ctrl), FALSE);
}

gboolean duplex_audio_ringbuffer_try_align(DuplexAudioRingBuffer* rb) {
    return align_at(rb, gst_duplex_audio_ctrl_get_cycle_count(rb->ctrl), TRUE);
}

static gboolean gst_duplex_audio_ringbuffer_open_device(GstAudioRingBuffer* buf) {
    (void)buf;
    return TRUE;
}

static gboolean gst_duplex_audio_ringbuffer_close_device(GstAudioRingBuffer* buf) {
    (void)buf;
    return TRUE;
}

/* Called with the object lock held. The ring buffer is registered with the
 * controller here and unregistered at release, so a ring buffer acquired
 * again after a release is served again. */
static gboolean gst_duplex_audio_ringbuffer_acquire(GstAudioRingBuffer* buf,
                                                    GstAudioRingBufferSpec* spec) {
    DuplexAudioRingBuffer* rb = DUPLEX_AUDIO_RINGBUFFER(buf);
    const gint dir = rb->direction;
    if (dir >= 0) {
        spec->segsize = DUPLEX_AUDIO_SEGMENT_BYTES;
        spec->segtotal = dir == 1 ? SINK_SEGMENTS : SRC_SEGMENTS;
        spec->seglatency = dir == 1 ? 2 : 1;
        spec->latency_time = DUPLEX_AUDIO_PERIOD_NS / 1000;
        spec->buffer_time = spec->latency_time * (guint64)spec->segtotal;
    }
    buf->size = (gsize)spec->segtotal * (gsize)spec->segsize;
    buf->memory = g_malloc0(buf->size);
    if (dir >= 0 && !rb->registered) {
        rb->registered = 1;
        GST_OBJECT_UNLOCK(buf);
        if (dir == 1)
            gst_duplex_audio_ctrl_add_sink_ringbuffer(rb->ctrl, rb);
        else
            gst_duplex_audio_ctrl_add_src_ringbuffer(rb->ctrl, rb);
        GST_OBJECT_LOCK(buf);
    }
    return TRUE;
}

static gboolean gst_duplex_audio_ringbuffer_release(GstAudioRingBuffer* buf) {
    DuplexAudioRingBuffer* rb = DUPLEX_AUDIO_RINGBUFFER(buf);
    const gboolean registered = rb->registered;
    rb->registered = 0;
    GST_OBJECT_UNLOCK(buf);
    if (registered) {
        /* Both: the parent may already have lost its pads. */
        gst_duplex_audio_ctrl_remove_sink_ringbuffer(rb->ctrl, rb);
        gst_duplex_audio_ctrl_remove_src_ringbuffer(rb->ctrl, rb);
    }
    GST_OBJECT_LOCK(buf);
    g_free(buf->memory);
    buf->memory = NULL;
    buf->size = 0;
    return TRUE;
}

static gboolean gst_duplex_audio_ringbuffer_start(GstAudioRingBuffer* buf) {
    DuplexAudioRingBuffer* rb = DUPLEX_AUDIO_RINGBUFFER(buf);
    g_atomic_int_set(&rb->started, 1);
    GST_OBJECT_UNLOCK(buf);
    if (GST_CLOCK_TIME_IS_VALID(gst_duplex_audio_ctrl_get_start_time(rb->ctrl)))
        duplex_audio_ringbuffer_align(rb);
    gst_duplex_audio_ctrl_check_ringbuffers(rb->ctrl);
    GST_OBJECT_LOCK(buf);
    return TRUE;
}

static gboolean gst_duplex_audio_ringbuffer_stop(GstAudioRingBuffer* buf) {
    DuplexAudioRingBuffer* rb = DUPLEX_AUDIO_RINGBUFFER(buf);
    g_atomic_int_set(&rb->started, 0);
    GST_OBJECT_UNLOCK(buf);
    gst_duplex_audio_ctrl_check_ringbuffers(rb->ctrl);
    GST_OBJECT_LOCK(buf);
    return TRUE;
}

static guint gst_duplex_audio_ringbuffer_delay(GstAudioRingBuffer* buf) {
    (void)buf;
    return 0;
}

static void gst_duplex_audio_ringbuffer_finalize(GObject* object) {
    DuplexAudioRingBuffer* rb = DUPLEX_AUDIO_RINGBUFFER(object);
    if (rb->ctrl != NULL)
        gst_duplex_audio_ctrl_unref(rb->ctrl);
    rb->ctrl = NULL;
    G_OBJECT_CLASS(duplex_audio_ringbuffer_parent_class)->finalize(object);
}

static void duplex_audio_ringbuffer_class_init(DuplexAudioRingBufferClass* klass) {
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstAudioRingBufferClass* rb_class = GST_AUDIO_RING_BUFFER_CLASS(klass);
    gobject_class->finalize = gst_duplex_audio_ringbuffer_finalize;
    rb_class->open_device = GST_DEBUG_FUNCPTR(gst_duplex_audio_ringbuffer_open_device);
    rb_class->close_device = GST_DEBUG_FUNCPTR(gst_duplex_audio_ringbuffer_close_device);
    rb_class->acquire = GST_DEBUG_FUNCPTR(gst_duplex_audio_ringbuffer_acquire);
    rb_class->release = GST_DEBUG_FUNCPTR(gst_duplex_audio_ringbuffer_release);
    rb_class->start = GST_DEBUG_FUNCPTR(gst_duplex_audio_ringbuffer_start);
    rb_class->resume = GST_DEBUG_FUNCPTR(gst_duplex_audio_ringbuffer_start);
    rb_class->stop = GST_DEBUG_FUNCPTR(gst_duplex_audio_ringbuffer_stop);
    rb_class->delay = GST_DEBUG_FUNCPTR(gst_duplex_audio_ringbuffer_delay);
}

static void duplex_audio_ringbuffer_init(DuplexAudioRingBuffer* rb) {
    (void)rb;
}
