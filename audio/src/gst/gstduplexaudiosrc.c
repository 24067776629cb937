/* duplexaudiosrc: a base audio source whose ring buffer the duplex
 * controller fills every 10 ms with the engine's microphone signal. Its
 * buffers carry the controller's cycle times (timestamp offset). */
#define GLIB_DISABLE_DEPRECATION_WARNINGS
/* The engine's headers (with the Windows types) come before GLib's. */
#include "gstduplexaudioctrl.h"
#include "gstduplexaudiosrc.h"

#include "gstduplexaudioringbuffer.h"
#include "ruvo_caps.h"
#include "ruvo_property_probe.h"
#include "ruvo_ring_handover.h"

#include <float.h>

/* Brings the engine's microphone signal into a pipeline: the controller fills a ring buffer made
   for this element, and the base audio source reads its buffers out of it. The settings live under
   the object lock, and the controller's duplex thread reads or writes them only through try-lock
   calls that return FALSE instead of waiting. Once the ring buffer is aligned with the
   controller's cycles, a timestamp offset is stored relative to the element's base time, and
   create shifts each outgoing buffer's PTS by it. */
GST_DEBUG_CATEGORY_STATIC(duplex_audio_src_debug);
#define GST_CAT_DEFAULT duplex_audio_src_debug

/* Property ids. The device name, test device, converse device name and test parameters go to the
   shared installer in class_init, and the rest are installed there one by one. */
enum {
    PROP_0,
    PROP_DEVICE_NAME,
    PROP_MICGAIN,
    PROP_MICDELAY,
    PROP_ENABLE_AEC,
    PROP_ENABLE_AGC,
    PROP_ENABLE_ACC,
    PROP_USE_TEST_DEVICE,
    PROP_CONVERSE_DEVICE_NAME,
    PROP_TEST_PARAMS,
};

struct _GstDuplexAudioSrc {
    GstAudioBaseSrc parent;

    /* Reference taken in init from gst_duplex_audio_ctrl_get and dropped in finalize. */
    GstDuplexAudioCtrl* ctrl;
    /* With the object lock: the properties are set on the application's
     * thread and read by the controller's duplex thread. */
    gchar* device_name;
    gfloat mic_gain;
    /* Written by the application's property calls and, through try_set_mic_delay, by the duplex
       thread; it is not part of the config that the duplex thread reads. */
    gfloat mic_delay;
    gboolean enable_aec;
    gboolean enable_agc;
    gboolean enable_acc;
    gboolean use_test_device;
    gchar* converse_device_name;
    /* Nanoseconds added to each buffer's PTS. It is signed because it is a difference of times,
       and it is 0, meaning no shift, until one is stored. */
    gint64 ts_offset;
};

static void gst_duplex_audio_src_probe_init(RuvoPropertyProbeInterface* iface);

/* Registers the type together with its debug category and the property probe interface, which
   offers the capture devices for device-name. */
G_DEFINE_TYPE_WITH_CODE(GstDuplexAudioSrc, gst_duplex_audio_src, GST_TYPE_AUDIO_BASE_SRC,
                        GST_DEBUG_CATEGORY_INIT(duplex_audio_src_debug, "Duplex Audiosrc", 0,
                                                "Duplex Audio Src Element");
                        G_IMPLEMENT_INTERFACE(RUVO_TYPE_PROPERTY_PROBE,
                                              gst_duplex_audio_src_probe_init));

/* A single always-present source pad, which makes the ring buffer a capture buffer. */
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(RUVO_CAPS_FLOAT_48K_MONO));

gboolean gst_duplex_audio_src_try_read_config(GstDuplexAudioSrc* src,
                                              GstDuplexAudioSrcConfig* config) {
    /* Returns at once if the lock is taken. The names are duplicated under the lock so the caller
       owns copies that later property changes cannot free. */
    if (!GST_OBJECT_TRYLOCK(src))
        return FALSE;
    config->device_name = g_strdup(src->device_name);
    config->converse_device_name = g_strdup(src->converse_device_name);
    config->use_test_device = src->use_test_device;
    config->enable_aec = src->enable_aec;
    config->enable_agc = src->enable_agc;
    config->enable_acc = src->enable_acc;
    GST_OBJECT_UNLOCK(src);
    return TRUE;
}

/* Only the stored value changes; a FALSE return leaves the previous delay in place. */
gboolean gst_duplex_audio_src_try_set_mic_delay(GstDuplexAudioSrc* src, gfloat delay) {
    if (!GST_OBJECT_TRYLOCK(src))
        return FALSE;
    src->mic_delay = delay;
    GST_OBJECT_UNLOCK(src);
    return TRUE;
}

/* With the object lock, which guards the base time too. */
static void store_ts_offset(GstDuplexAudioSrc* src, GstClockTime time) {
    /* Both times are cast to signed first, so the offset may be negative: a time of 5 s with a
       base time of 3 s gives +2 s, and 1 s with 3 s gives -2 s. */
    src->ts_offset = (gint64)time - (gint64)GST_ELEMENT(src)->base_time;
}

/* The blocking form, for threads that may wait for the object lock. */
void gst_duplex_audio_src_set_ts_offset(GstDuplexAudioSrc* src, GstClockTime time) {
    GST_OBJECT_LOCK(src);
    store_ts_offset(src, time);
    GST_OBJECT_UNLOCK(src);
}

/* The duplex thread's form: FALSE, with the offset unchanged, while the lock is taken. */
gboolean gst_duplex_audio_src_try_set_ts_offset(GstDuplexAudioSrc* src, GstClockTime time) {
    if (!GST_OBJECT_TRYLOCK(src))
        return FALSE;
    store_ts_offset(src, time);
    GST_OBJECT_UNLOCK(src);
    return TRUE;
}

static void gst_duplex_audio_src_set_property(GObject* object, guint prop_id, const GValue* value,
                                              GParamSpec* pspec) {
    GstDuplexAudioSrc* src = GST_DUPLEX_AUDIO_SRC(object);
    /* Strings go to gst_duplex_audio_replace_string with the object and test parameters to the
       controller; every other field is written directly under the object lock in the nested
       switch. */
    switch (prop_id) {
    case PROP_DEVICE_NAME:
        gst_duplex_audio_replace_string(GST_OBJECT(src), &src->device_name,
                                        g_value_get_string(value));
        break;
    case PROP_CONVERSE_DEVICE_NAME:
        gst_duplex_audio_replace_string(GST_OBJECT(src), &src->converse_device_name,
                                        g_value_get_string(value));
        break;
    case PROP_TEST_PARAMS:
        gst_duplex_audio_ctrl_set_test_params(src->ctrl, gst_value_get_structure(value));
        break;
    default:
        GST_OBJECT_LOCK(src);
        switch (prop_id) {
        case PROP_MICGAIN:
            src->mic_gain = g_value_get_float(value);
            break;
        case PROP_MICDELAY:
            src->mic_delay = g_value_get_float(value);
            break;
        case PROP_ENABLE_AEC:
            src->enable_aec = g_value_get_boolean(value);
            break;
        case PROP_ENABLE_AGC:
            src->enable_agc = g_value_get_boolean(value);
            break;
        case PROP_ENABLE_ACC:
            src->enable_acc = g_value_get_boolean(value);
            break;
        case PROP_USE_TEST_DEVICE:
            src->use_test_device = g_value_get_boolean(value);
            break;
        default:
            GST_OBJECT_UNLOCK(src);
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
            return;
        }
        GST_OBJECT_UNLOCK(src);
        break;
    }
}

static void gst_duplex_audio_src_get_property(GObject* object, guint prop_id, GValue* value,
                                              GParamSpec* pspec) {
    GstDuplexAudioSrc* src = GST_DUPLEX_AUDIO_SRC(object);
    /* Test parameters come from the controller without the source's lock, and g_value_take_boxed
       takes ownership of the structure returned. */
    if (prop_id == PROP_TEST_PARAMS) {
        g_value_take_boxed(value, gst_duplex_audio_ctrl_get_test_params(src->ctrl));
        return;
    }
    GST_OBJECT_LOCK(src);
    switch (prop_id) {
    case PROP_DEVICE_NAME:
        g_value_set_string(value, src->device_name);
        break;
    case PROP_CONVERSE_DEVICE_NAME:
        g_value_set_string(value, src->converse_device_name);
        break;
    case PROP_MICGAIN:
        g_value_set_float(value, src->mic_gain);
        break;
    case PROP_MICDELAY:
        g_value_set_float(value, src->mic_delay);
        break;
    case PROP_ENABLE_AEC:
        g_value_set_boolean(value, src->enable_aec);
        break;
    case PROP_ENABLE_AGC:
        g_value_set_boolean(value, src->enable_agc);
        break;
    case PROP_ENABLE_ACC:
        g_value_set_boolean(value, src->enable_acc);
        break;
    case PROP_USE_TEST_DEVICE:
        g_value_set_boolean(value, src->use_test_device);
        break;
    default:
        GST_OBJECT_UNLOCK(src);
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        return;
    }
    GST_OBJECT_UNLOCK(src);
}

static GstAudioRingBuffer* gst_duplex_audio_src_create_ringbuffer(GstAudioBaseSrc* base) {
    /* The base class calls this. The ring buffer reads this element's pads, so the element must
       not be locked here. */
    GstDuplexAudioSrc* src = GST_DUPLEX_AUDIO_SRC(base);
    GST_INFO_OBJECT(src, "Creating DuplexAudioSrc Ringbuffer");
    /* Registered with the controller when it is acquired. */
    return GST_AUDIO_RING_BUFFER(duplex_audio_ringbuffer_new(src->ctrl, GST_ELEMENT(src)));
}

/* The pipeline clock goes to the controller; the element keeps none, so
 * that its pace comes from the controller's cycles. */
static gboolean gst_duplex_audio_src_set_clock(GstElement* element, GstClock* clock) {
    GstDuplexAudioSrc* src = GST_DUPLEX_AUDIO_SRC(element);
    GST_INFO_OBJECT(src, "Give Clock to DuplexAudioControl");
    /* Unlike the sink, the parent's set_clock is not called; the controller's answer is the whole
       result. */
    return gst_duplex_audio_ctrl_set_clock(src->ctrl, clock);
}

static GstStateChangeReturn gst_duplex_audio_src_change_state(GstElement* element,
                                                              GstStateChange transition) {
    GST_INFO_OBJECT(element, "gst_duplex_audio_src: %s",
                    gst_duplex_audio_transition_name(transition));
    return GST_ELEMENT_CLASS(gst_duplex_audio_src_parent_class)->change_state(element, transition);
}

/* The buffers' times follow the controller's cycles: the offset set when
 * the ring buffer was aligned is added to the base class' times. */
static GstFlowReturn gst_duplex_audio_src_create(GstBaseSrc* base, guint64 offset, guint length,
                                                 GstBuffer** buffer) {
    /* The base class copies the ring's segments out, which a lagging reader
     * may do while the controller writes one, as the ring allows: that
     * copy is kept out of the sanitizer's view (ruvo_ring_handover.h). */
    GstAudioRingBuffer* rb = GST_AUDIO_BASE_SRC(base)->ringbuffer;
    ruvo_ring_unchecked_begin(rb);
    GstFlowReturn ret =
        GST_BASE_SRC_CLASS(gst_duplex_audio_src_parent_class)->create(base, offset, length, buffer);
    ruvo_ring_unchecked_end(rb);
    /* A failed create, or one with no buffer, is returned unchanged. */
    if (ret != GST_FLOW_OK || *buffer == NULL)
        return ret;
    GstDuplexAudioSrc* src = GST_DUPLEX_AUDIO_SRC(base);
    /* Read under the lock because the duplex thread may store a new offset at any time. */
    GST_OBJECT_LOCK(src);
    const gint64 ts_offset = src->ts_offset;
    GST_OBJECT_UNLOCK(src);
    /* A zero offset, or a buffer without a PTS, passes through untouched and is not copied. */
    if (ts_offset != 0 && GST_BUFFER_PTS_IS_VALID(*buffer)) {
        *buffer = gst_buffer_make_writable(*buffer);
        const gint64 pts = (gint64)GST_BUFFER_PTS(*buffer) + ts_offset;
        /* A negative sum is clamped to 0 instead of wrapping the unsigned time: a PTS of 1 s with
           an offset of -2 s gives 0. */
        GST_BUFFER_PTS(*buffer) = pts > 0 ? (GstClockTime)pts : 0;
    }
    return ret;
}

static void gst_duplex_audio_src_finalize(GObject* object) {
    GstDuplexAudioSrc* src = GST_DUPLEX_AUDIO_SRC(object);
    /* Drops the reference taken in init; the ring buffer holds its own. */
    gst_duplex_audio_ctrl_unref(src->ctrl);
    src->ctrl = NULL;
    g_free(src->device_name);
    g_free(src->converse_device_name);
    G_OBJECT_CLASS(gst_duplex_audio_src_parent_class)->finalize(object);
}

static const GList* gst_duplex_audio_src_probe_get_properties(RuvoPropertyProbe* probe) {
    /* Built once and shared by every instance; only device-name can be probed. */
    static GList* list;
    return ruvo_property_probe_list_once(&list, probe, "device-name");
}

static GValueArray* gst_duplex_audio_src_probe_get_values(RuvoPropertyProbe* probe, guint prop_id,
                                                          const GParamSpec* pspec) {
    GstDuplexAudioSrc* src = GST_DUPLEX_AUDIO_SRC(probe);
    if (prop_id != PROP_DEVICE_NAME) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(probe, prop_id, pspec);
        return NULL;
    }
    GST_OBJECT_LOCK(src);
    const gboolean test = src->use_test_device;
    GST_OBJECT_UNLOCK(src);
    /* With the test device no list is offered (NULL). Otherwise the controller lists the capture
       devices, asked only after the lock is released. */
    return test ? NULL : gst_duplex_audio_ctrl_list_capture_devices(src->ctrl);
}

static void gst_duplex_audio_src_probe_init(RuvoPropertyProbeInterface* iface) {
    iface->get_properties = gst_duplex_audio_src_probe_get_properties;
    iface->get_values = gst_duplex_audio_src_probe_get_values;
}

static void gst_duplex_audio_src_class_init(GstDuplexAudioSrcClass* klass) {
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseSrcClass* basesrc_class = GST_BASE_SRC_CLASS(klass);
    GstAudioBaseSrcClass* audiosrc_class = GST_AUDIO_BASE_SRC_CLASS(klass);

    gobject_class->set_property = gst_duplex_audio_src_set_property;
    gobject_class->get_property = gst_duplex_audio_src_get_property;
    gobject_class->finalize = gst_duplex_audio_src_finalize;

    gst_duplex_audio_install_shared_properties(gobject_class, PROP_DEVICE_NAME,
                                               PROP_USE_TEST_DEVICE, PROP_CONVERSE_DEVICE_NAME,
                                               PROP_TEST_PARAMS);
    const GParamFlags rw = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS;
    g_object_class_install_property(gobject_class, PROP_MICGAIN,
                                    g_param_spec_float("micgain", "Microphone Gain",
                                                       "The gain on the microphone signal", 0.0f,
                                                       10.0f, 1.0f, rw));
    /* Negative delays are allowed. The 40 ms default is the same value init stores. */
    g_object_class_install_property(
        gobject_class, PROP_MICDELAY,
        g_param_spec_float(
            "micdelay", "Microphone Delay",
            "The delay from a sound is recorded, until it is available as a buffer (ms)", -FLT_MAX,
            FLT_MAX, 40.0f, rw));
    g_object_class_install_property(gobject_class, PROP_ENABLE_AEC,
                                    g_param_spec_boolean("enable-aec", "Enable AEC",
                                                         "Enabeling Acoustic Echo Cancelling", TRUE,
                                                         rw));
    g_object_class_install_property(gobject_class, PROP_ENABLE_AGC,
                                    g_param_spec_boolean("enable-agc", "Enable AGC",
                                                         "Enabeling Acoustic Gain Control", TRUE,
                                                         rw));
    g_object_class_install_property(
        gobject_class, PROP_ENABLE_ACC,
        g_param_spec_boolean("enable-acc", "Enable ACC",
                             "Enabeling Automatic Clockdrift Compensation", TRUE, rw));

    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "Duplex Audio Source", "Source/Audio",
                                          "Audio Source",
                                          "HARNVIK Telecom audio team <audio@harnvik.invalid>");

    /* Only the clock, state logging, create and ring buffer creation are overridden; reading from
       the ring stays with the base class. */
    element_class->set_clock = GST_DEBUG_FUNCPTR(gst_duplex_audio_src_set_clock);
    element_class->change_state = GST_DEBUG_FUNCPTR(gst_duplex_audio_src_change_state);
    basesrc_class->create = GST_DEBUG_FUNCPTR(gst_duplex_audio_src_create);
    audiosrc_class->create_ringbuffer = GST_DEBUG_FUNCPTR(gst_duplex_audio_src_create_ringbuffer);
}

static void gst_duplex_audio_src_init(GstDuplexAudioSrc* src) {
    /* The element neither provides a clock nor slaves to one, so its buffers' times follow the
       controller's cycles through the stored offset. */
    gst_audio_base_src_set_provide_clock(GST_AUDIO_BASE_SRC(src), FALSE);
    gst_audio_base_src_set_slave_method(GST_AUDIO_BASE_SRC(src), GST_AUDIO_BASE_SRC_SLAVE_NONE);
    src->ctrl = gst_duplex_audio_ctrl_get();
    src->device_name = g_strdup("");
    /* These defaults match the property specs: gain 1, delay 40 ms, and all three processing
       switches on. */
    src->mic_gain = 1.0f;
    src->mic_delay = 40.0f;
    src->enable_aec = TRUE;
    src->enable_agc = TRUE;
    src->enable_acc = TRUE;
    src->use_test_device = FALSE;
    src->converse_device_name = NULL;
}
