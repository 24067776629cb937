/* duplexaudiosink: a base audio sink whose ring buffer the duplex
 * controller empties every 10 ms into the engine's far-end mix. The engine's
 * playout delay estimate becomes the sink's render delay. */
#define GLIB_DISABLE_DEPRECATION_WARNINGS
/* The engine's headers (with the Windows types) come before GLib's. */
#include "gstduplexaudioctrl.h"
#include "gstduplexaudiosink.h"

#include "gstduplexaudioringbuffer.h"
#include "ruvo_caps.h"
#include "ruvo_property_probe.h"
#include "ruvo_ring_handover.h"

#include <float.h>
#include <math.h>

/* Feeds a pipeline's audio to the duplex controller: the base audio sink writes each rendered
   buffer into a ring buffer made for the controller, which takes it segment by segment at its
   cycles. Every property lives under the object lock, and the controller's thread reaches it only
   through try-lock calls that return FALSE instead of waiting. Speaker delays from either side
   pass through a 10 ms step filter. A render delay moved on the duplex thread is only flagged
   there; the streaming thread hands it to the base class on its next render or event wait. After
   EOS is waited for, the element waits again until the controller has taken every written sample. */
GST_DEBUG_CATEGORY_STATIC(duplex_audio_sink_debug);
#define GST_CAT_DEFAULT duplex_audio_sink_debug

/* A speaker delay moves the render delay only when it differs by more
 * than this from the one applied last (ms). */
#define RENDER_DELAY_STEP_MS 10.0f

/* Property ids. PROP_DEVICE_NAME, PROP_USE_TEST_DEVICE, PROP_CONVERSE_DEVICE_NAME and
   PROP_TEST_PARAMS go to the shared installer in class_init, and the rest are installed there one
   by one, so each id must keep matching its spec. */
enum {
    PROP_0,
    PROP_DEVICE_NAME,
    PROP_SPEAKERGAIN,
    PROP_SPEAKERDELAY,
    PROP_USE_TEST_DEVICE,
    PROP_X,
    PROP_Y,
    PROP_Z,
    PROP_IS_THREAD_RUNNING,
    PROP_CONVERSE_DEVICE_NAME,
    PROP_TEST_PARAMS,
};

struct _GstDuplexAudioSink {
    GstAudioBaseSink parent;

    /* Reference taken in init from gst_duplex_audio_ctrl_get and dropped in finalize; each ring
       buffer this sink creates is given the same controller. */
    GstDuplexAudioCtrl* ctrl;
    /* With the object lock: set on the application's thread, read and (the
     * delay) written by the controller's duplex thread. */
    gchar* device_name;
    gfloat speaker_gain;
    gfloat speaker_delay;
    /* The delay (ms) last handed on as render delay. The 10 ms step is measured against this
       value, not against speaker_delay, so several small changes still move it once they add up
       past 10 ms: applied 20, then 25, 28, 31 moves it at 31. */
    gfloat applied_render_delay;
    /* A render delay the duplex thread moved, for the streaming thread to
     * hand to the base class. */
    gboolean render_delay_pending;
    gboolean use_test_device;
    /* The position the sound comes from, copied out for the duplex thread by try_read_config. */
    gfloat x, y, z;
    gchar* converse_device_name;
};

static void gst_duplex_audio_sink_probe_init(RuvoPropertyProbeInterface* iface);

/* Registers the type together with its debug category and the property probe interface, which
   offers the playout devices for device-name. */
G_DEFINE_TYPE_WITH_CODE(GstDuplexAudioSink, gst_duplex_audio_sink, GST_TYPE_AUDIO_BASE_SINK,
                        GST_DEBUG_CATEGORY_INIT(duplex_audio_sink_debug, "Duplex Audiosink", 0,
                                                "Duplex Audio Sink Element");
                        G_IMPLEMENT_INTERFACE(RUVO_TYPE_PROPERTY_PROBE,
                                              gst_duplex_audio_sink_probe_init));

/* A single always-present sink pad; the ring buffer reads its element's pads when it is created,
   and one sink pad makes it a playout buffer. */
static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(RUVO_CAPS_FLOAT_48K_MONO));

/* The strings are duplicated while the lock is held, so a later property change on the
   application's thread cannot free what the caller now owns. */
gboolean gst_duplex_audio_sink_try_read_config(GstDuplexAudioSink* sink,
                                               GstDuplexAudioSinkConfig* config) {
    if (!GST_OBJECT_TRYLOCK(sink))
        return FALSE;
    config->device_name = g_strdup(sink->device_name);
    config->converse_device_name = g_strdup(sink->converse_device_name);
    config->use_test_device = sink->use_test_device;
    config->x = sink->x;
    config->y = sink->y;
    config->z = sink->z;
    GST_OBJECT_UNLOCK(sink);
    return TRUE;
}

/* With the object lock: stores the delay; TRUE when the render delay is to
 * move to it. */
static gboolean store_speaker_delay(GstDuplexAudioSink* sink, gfloat delay) {
    /* speaker_delay always takes the new value, while applied_render_delay changes only when the
       gap exceeds 10 ms. With 20 applied, a new 28 gives a gap of 8 and no move; a new 31 gives
       11, so 31 becomes the applied delay and TRUE is returned. */
    sink->speaker_delay = delay;
    const gboolean move = fabsf(delay - sink->applied_render_delay) > RENDER_DELAY_STEP_MS;
    if (move)
        sink->applied_render_delay = delay;
    return move;
}

static void move_render_delay(GstDuplexAudioSink* sink, gfloat delay) {
    /* Converts milliseconds to nanoseconds, e.g. 20 ms to 20000000 ns. Each caller calls this only
       after it has released the object lock. */
    gst_base_sink_set_render_delay(GST_BASE_SINK(sink), (GstClockTime)(delay * 1000000.0f));
}

void gst_duplex_audio_sink_set_speaker_delay(GstDuplexAudioSink* sink, gfloat delay) {
    GST_OBJECT_LOCK(sink);
    const gboolean move = store_speaker_delay(sink, delay);
    /* Clears any move the duplex thread left pending, since this call hands the same value to the
       base class itself. */
    if (move)
        sink->render_delay_pending = FALSE;
    GST_OBJECT_UNLOCK(sink);
    if (move)
        move_render_delay(sink, delay);
}

gboolean gst_duplex_audio_sink_try_copy_speaker_delay(GstDuplexAudioSink* sink, gfloat delay) {
    if (!GST_OBJECT_TRYLOCK(sink))
        return FALSE;
    if (store_speaker_delay(sink, delay))
        sink->render_delay_pending = TRUE;
    GST_OBJECT_UNLOCK(sink);
    return TRUE;
}

/* On the streaming thread: hands a render delay the duplex thread moved to
 * the base class. */
static void apply_pending_render_delay(GstDuplexAudioSink* sink) {
    /* The flag and the value are read and cleared together under the lock. A move flagged before
       the lock is applied now, and one flagged after the unlock stays pending for the next call,
       so no move is lost. */
    GST_OBJECT_LOCK(sink);
    const gboolean pending = sink->render_delay_pending;
    const gfloat delay = sink->applied_render_delay;
    sink->render_delay_pending = FALSE;
    GST_OBJECT_UNLOCK(sink);
    if (pending)
        move_render_delay(sink, delay);
}

static void gst_duplex_audio_sink_set_property(GObject* object, guint prop_id, const GValue* value,
                                               GParamSpec* pspec) {
    GstDuplexAudioSink* sink = GST_DUPLEX_AUDIO_SINK(object);
    /* Strings go to gst_duplex_audio_replace_string with the object, test parameters go to the
       controller, and the speaker delay goes through set_speaker_delay, which moves the render
       delay outside the lock. Only the plain fields in the nested switch are written directly
       under the object lock. */
    switch (prop_id) {
    case PROP_DEVICE_NAME:
        gst_duplex_audio_replace_string(GST_OBJECT(sink), &sink->device_name,
                                        g_value_get_string(value));
        break;
    case PROP_CONVERSE_DEVICE_NAME:
        gst_duplex_audio_replace_string(GST_OBJECT(sink), &sink->converse_device_name,
                                        g_value_get_string(value));
        break;
    case PROP_TEST_PARAMS:
        gst_duplex_audio_ctrl_set_test_params(sink->ctrl, gst_value_get_structure(value));
        break;
    case PROP_SPEAKERDELAY:
        gst_duplex_audio_sink_set_speaker_delay(sink, g_value_get_float(value));
        break;
    default:
        GST_OBJECT_LOCK(sink);
        switch (prop_id) {
        case PROP_SPEAKERGAIN:
            sink->speaker_gain = g_value_get_float(value);
            break;
        case PROP_USE_TEST_DEVICE:
            sink->use_test_device = g_value_get_boolean(value);
            break;
        case PROP_X:
            sink->x = g_value_get_float(value);
            break;
        case PROP_Y:
            sink->y = g_value_get_float(value);
            break;
        case PROP_Z:
            sink->z = g_value_get_float(value);
            break;
        default:
            /* The lock is released before the warning, so the unknown-id path returns without
               holding it. */
            GST_OBJECT_UNLOCK(sink);
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
            return;
        }
        GST_OBJECT_UNLOCK(sink);
        break;
    }
}

static void gst_duplex_audio_sink_get_property(GObject* object, guint prop_id, GValue* value,
                                               GParamSpec* pspec) {
    GstDuplexAudioSink* sink = GST_DUPLEX_AUDIO_SINK(object);
    /* Test parameters and the thread state come from the controller without the sink's lock;
       g_value_take_boxed takes ownership of the structure returned. Every other property is read
       under the object lock below. */
    switch (prop_id) {
    case PROP_TEST_PARAMS:
        g_value_take_boxed(value, gst_duplex_audio_ctrl_get_test_params(sink->ctrl));
        return;
    case PROP_IS_THREAD_RUNNING:
        g_value_set_boolean(value, gst_duplex_audio_ctrl_is_running(sink->ctrl));
        return;
    default:
        break;
    }
    GST_OBJECT_LOCK(sink);
    switch (prop_id) {
    case PROP_DEVICE_NAME:
        g_value_set_string(value, sink->device_name);
        break;
    case PROP_CONVERSE_DEVICE_NAME:
        g_value_set_string(value, sink->converse_device_name);
        break;
    case PROP_SPEAKERGAIN:
        g_value_set_float(value, sink->speaker_gain);
        break;
    case PROP_SPEAKERDELAY:
        g_value_set_float(value, sink->speaker_delay);
        break;
    case PROP_USE_TEST_DEVICE:
        g_value_set_boolean(value, sink->use_test_device);
        break;
    case PROP_X:
        g_value_set_float(value, sink->x);
        break;
    case PROP_Y:
        g_value_set_float(value, sink->y);
        break;
    case PROP_Z:
        g_value_set_float(value, sink->z);
        break;
    default:
        GST_OBJECT_UNLOCK(sink);
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        return;
    }
    GST_OBJECT_UNLOCK(sink);
}

static GstAudioRingBuffer* gst_duplex_audio_sink_create_ringbuffer(GstAudioBaseSink* base) {
    /* The base class calls this. The new ring buffer reads this element's pads, which is why the
       element must not be locked here. */
    GstDuplexAudioSink* sink = GST_DUPLEX_AUDIO_SINK(base);
    GST_INFO_OBJECT(sink, "Creating DuplexAudioSink Ringbuffer");
    /* Registered with the controller when it is acquired. */
    return GST_AUDIO_RING_BUFFER(duplex_audio_ringbuffer_new(sink->ctrl, GST_ELEMENT(sink)));
}

/* The pipeline clock goes to the controller, whose cycles pace the ring
 * buffer. The base class gets it as well: at the end of the stream it waits
 * on the clock until the last sample written has been played, and posts EOS
 * only then. */
static gboolean gst_duplex_audio_sink_set_clock(GstElement* element, GstClock* clock) {
    GstDuplexAudioSink* sink = GST_DUPLEX_AUDIO_SINK(element);
    GST_INFO_OBJECT(sink, "Give Clock to DuplexAudioControl");
    /* The controller is told first. The parent is always called too, and the result is TRUE only
       when both accept the clock. */
    const gboolean ret = gst_duplex_audio_ctrl_set_clock(sink->ctrl, clock);
    return GST_ELEMENT_CLASS(gst_duplex_audio_sink_parent_class)->set_clock(element, clock) && ret;
}

/* Waits until the controller has taken every sample written into the ring
 * buffer, or until the ring buffer stops or flushes. Bounded by twice the
 * time those samples last, plus a second, should the duplex thread stall. */
static void gst_duplex_audio_sink_wait_played(GstDuplexAudioSink* sink) {
    /* Samples per segment come from segsize and bpf: a 1920-byte segment at 4 bytes per frame
       holds 480 samples. With 48000 written and 47040 played at 48 kHz, 960 samples remain, so the
       deadline is 960 * 2 / 48000 s = 40 ms plus one second from now. */
    GstAudioBaseSink* base = GST_AUDIO_BASE_SINK(sink);
    GstAudioRingBuffer* rb = base->ringbuffer;
    /* No ring buffer, or no bytes per frame, means nothing can be waited for; this check also
       keeps the division below defined. */
    if (rb == NULL || rb->spec.info.bpf <= 0)
        return;
    const guint64 per_segment = (guint64)(rb->spec.segsize / rb->spec.info.bpf);
    /* A floor of 1 keeps the deadline division defined for a zero rate. */
    const gint rate = MAX(rb->spec.info.rate, 1);
    /* The condition is waited on with this lock. segdone is read atomically because it changes on
       another thread. */
    GST_OBJECT_LOCK(rb);
    const guint64 written = base->next_sample;
    guint64 played = (guint64)(g_atomic_int_get(&rb->segdone) - rb->segbase) * per_segment;
    const gint64 deadline =
        g_get_monotonic_time() + G_USEC_PER_SEC +
        (written > played ? (gint64)((written - played) * 2 * G_USEC_PER_SEC / (guint64)rate) : 0);
    /* Stops once every written sample is played, when a flush begins, or when the ring buffer
       leaves STARTED, so a pause or stop does not hold EOS back. */
    while (played < written && !rb->flushing &&
           g_atomic_int_get(&rb->state) == GST_AUDIO_RING_BUFFER_STATE_STARTED) {
        /* While waiting is set, the ring buffer's advance signals the condition; segdone is read
           again after each wake, and a spurious wake just loops. */
        g_atomic_int_set(&rb->waiting, 1);
        /* FALSE means the deadline passed, so the wait gives up instead of blocking EOS behind a
           stalled duplex thread. */
        if (!g_cond_wait_until(GST_AUDIO_RING_BUFFER_GET_COND(rb), GST_OBJECT_GET_LOCK(rb),
                               deadline)) {
            GST_WARNING_OBJECT(sink, "the duplex thread did not take the last samples");
            break;
        }
        played = (guint64)(g_atomic_int_get(&rb->segdone) - rb->segbase) * per_segment;
    }
    GST_OBJECT_UNLOCK(rb);
}

/* At the end of the stream the base class waits on the clock for the time
 * of the last sample less the render delay (the one the engine's estimate
 * last moved), while the controller takes a segment only at its cycle: EOS
 * waits on until the last sample is played. */
static GstFlowReturn gst_duplex_audio_sink_wait_event(GstBaseSink* bsink, GstEvent* event) {
    /* The pending delay is applied before the base class works out its clock wait for this event. */
    apply_pending_render_delay(GST_DUPLEX_AUDIO_SINK(bsink));
    const GstFlowReturn ret =
        GST_BASE_SINK_CLASS(gst_duplex_audio_sink_parent_class)->wait_event(bsink, event);
    /* Only a successful EOS wait goes on to wait for playout; flushing or error returns pass
       straight through. */
    if (ret == GST_FLOW_OK && GST_EVENT_TYPE(event) == GST_EVENT_EOS)
        gst_duplex_audio_sink_wait_played(GST_DUPLEX_AUDIO_SINK(bsink));
    return ret;
}

/* The base class writes the buffer into the ring's segments, with the
 * render delay the engine's estimate last moved. */
static GstFlowReturn gst_duplex_audio_sink_render(GstBaseSink* bsink, GstBuffer* buffer) {
    /* A pending delay is applied first so that the base class places this buffer with it. */
    apply_pending_render_delay(GST_DUPLEX_AUDIO_SINK(bsink));
    GstAudioRingBuffer* rb = GST_AUDIO_BASE_SINK(bsink)->ringbuffer;
    /* The base class' write into the ring's segments is bracketed by ruvo_ring_take and
       ruvo_ring_give, and give runs whatever render returned. */
    ruvo_ring_take(rb);
    const GstFlowReturn ret =
        GST_BASE_SINK_CLASS(gst_duplex_audio_sink_parent_class)->render(bsink, buffer);
    ruvo_ring_give(rb);
    return ret;
}

static GstStateChangeReturn gst_duplex_audio_sink_change_state(GstElement* element,
                                                               GstStateChange transition) {
    GST_INFO_OBJECT(element, "gst_duplex_audio_sink: %s",
                    gst_duplex_audio_transition_name(transition));
    return GST_ELEMENT_CLASS(gst_duplex_audio_sink_parent_class)->change_state(element, transition);
}

static void gst_duplex_audio_sink_finalize(GObject* object) {
    GstDuplexAudioSink* sink = GST_DUPLEX_AUDIO_SINK(object);
    /* Drops the reference taken in init; each ring buffer keeps its own. */
    gst_duplex_audio_ctrl_unref(sink->ctrl);
    sink->ctrl = NULL;
    g_free(sink->device_name);
    g_free(sink->converse_device_name);
    G_OBJECT_CLASS(gst_duplex_audio_sink_parent_class)->finalize(object);
}

static const GList* gst_duplex_audio_sink_probe_get_properties(RuvoPropertyProbe* probe) {
    /* Built once and shared by every instance; only device-name can be probed. */
    static GList* list;
    return ruvo_property_probe_list_once(&list, probe, "device-name");
}

static GValueArray* gst_duplex_audio_sink_probe_get_values(RuvoPropertyProbe* probe, guint prop_id,
                                                           const GParamSpec* pspec) {
    GstDuplexAudioSink* sink = GST_DUPLEX_AUDIO_SINK(probe);
    if (prop_id != PROP_DEVICE_NAME) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(probe, prop_id, pspec);
        return NULL;
    }
    GST_OBJECT_LOCK(sink);
    const gboolean test = sink->use_test_device;
    GST_OBJECT_UNLOCK(sink);
    /* With the test device no list is offered (NULL). Otherwise the controller lists the playout
       devices, asked only after the sink's lock is released. */
    return test ? NULL : gst_duplex_audio_ctrl_list_playout_devices(sink->ctrl);
}

static void gst_duplex_audio_sink_probe_init(RuvoPropertyProbeInterface* iface) {
    iface->get_properties = gst_duplex_audio_sink_probe_get_properties;
    iface->get_values = gst_duplex_audio_sink_probe_get_values;
}

static void gst_duplex_audio_sink_class_init(GstDuplexAudioSinkClass* klass) {
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstAudioBaseSinkClass* audiosink_class = GST_AUDIO_BASE_SINK_CLASS(klass);

    gobject_class->set_property = gst_duplex_audio_sink_set_property;
    gobject_class->get_property = gst_duplex_audio_sink_get_property;
    gobject_class->finalize = gst_duplex_audio_sink_finalize;

    gst_duplex_audio_install_shared_properties(gobject_class, PROP_DEVICE_NAME,
                                               PROP_USE_TEST_DEVICE, PROP_CONVERSE_DEVICE_NAME,
                                               PROP_TEST_PARAMS);
    const GParamFlags rw = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS;
    g_object_class_install_property(gobject_class, PROP_SPEAKERGAIN,
                                    g_param_spec_float("speakergain", "Speaker Gain",
                                                       "The gain on the speaker signal", 0.0f,
                                                       10.0f, 1.0f, rw));
    /* The 20 ms default is the same value that init passes to set_speaker_delay. */
    g_object_class_install_property(
        gobject_class, PROP_SPEAKERDELAY,
        g_param_spec_float("speakerdelay", "Speaker Delay",
                           "The delay from a sound is available as buffer, until it is heard (ms)",
                           0.0f, FLT_MAX, 20.0f, rw));
    g_object_class_install_property(gobject_class, PROP_X,
                                    g_param_spec_float("x", "X",
                                                       "The x position the sound will come from",
                                                       -FLT_MAX, FLT_MAX, 0.0f, rw));
    g_object_class_install_property(gobject_class, PROP_Y,
                                    g_param_spec_float("y", "Y",
                                                       "The y position the sound will come from",
                                                       -FLT_MAX, FLT_MAX, 0.0f, rw));
    g_object_class_install_property(gobject_class, PROP_Z,
                                    g_param_spec_float("z", "Z",
                                                       "The z position the sound will come from",
                                                       -FLT_MAX, FLT_MAX, 0.0f, rw));
    g_object_class_install_property(
        gobject_class, PROP_IS_THREAD_RUNNING,
        g_param_spec_boolean("is-thread-running", "Is DuplexThread Running",
                             "Return if the DuplexThread is running", TRUE,
                             G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_set_static_metadata(element_class, "Duplex Audio Sink", "Sink/Audio",
                                          "Audio Sink",
                                          "HARNVIK Telecom audio team <audio@harnvik.invalid>");

    /* The clock, event wait and render are overridden so that pacing, render delay and end of
       stream follow the controller. */
    element_class->set_clock = GST_DEBUG_FUNCPTR(gst_duplex_audio_sink_set_clock);
    element_class->change_state = GST_DEBUG_FUNCPTR(gst_duplex_audio_sink_change_state);
    GST_BASE_SINK_CLASS(klass)->wait_event = GST_DEBUG_FUNCPTR(gst_duplex_audio_sink_wait_event);
    GST_BASE_SINK_CLASS(klass)->render = GST_DEBUG_FUNCPTR(gst_duplex_audio_sink_render);
    audiosink_class->create_ringbuffer = GST_DEBUG_FUNCPTR(gst_duplex_audio_sink_create_ringbuffer);
}

static void gst_duplex_audio_sink_init(GstDuplexAudioSink* sink) {
    GST_INFO_OBJECT(sink, "gst_duplex_audio_sink_init");
    GstAudioBaseSink* base = GST_AUDIO_BASE_SINK(sink);
    /* The element neither provides a clock nor slaves to one; its timing comes from the pipeline
       clock handed to the controller. */
    gst_audio_base_sink_set_provide_clock(base, FALSE);
    gst_audio_base_sink_set_slave_method(base, GST_AUDIO_BASE_SINK_SLAVE_NONE);
    gst_audio_base_sink_set_drift_tolerance(base, 225000);
    sink->ctrl = gst_duplex_audio_ctrl_get();
    sink->device_name = g_strdup("");
    sink->speaker_gain = 0.0f;
    sink->use_test_device = FALSE;
    sink->converse_device_name = NULL;
    /* Starting at 0 makes the 20 ms below differ by more than 10, so the render delay is set to 20
       ms at once. */
    sink->applied_render_delay = 0.0f;
    gst_duplex_audio_sink_set_speaker_delay(sink, 20.0f);
}
