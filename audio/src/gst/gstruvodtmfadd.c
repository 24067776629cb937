/* ruvodtmfadd: while a key is held, the 48 kHz mono float stream carries
 * only that key's dual tone. Keys arrive as "dtmf-event" custom upstream
 * events from further down the pipeline and count only while PLAYING. */
#include "gstruvodtmfadd.h"

#include "ruvo_caps.h"

#include <math.h>

GST_DEBUG_CATEGORY_STATIC(ruvo_dtmf_add_debug);
#define GST_CAT_DEFAULT ruvo_dtmf_add_debug

#define SAMPLE_RATE 48000

typedef struct {
    gint event;
    const gchar* name;
    gfloat low;
    gfloat high;
} DtmfTone;

static const DtmfTone kTones[16] = {
    {0, "DTMF_KEY_EVENT_0", 941, 1336},  {1, "DTMF_KEY_EVENT_1", 697, 1209},
    {2, "DTMF_KEY_EVENT_2", 697, 1336},  {3, "DTMF_KEY_EVENT_3", 697, 1477},
    {4, "DTMF_KEY_EVENT_4", 770, 1209},  {5, "DTMF_KEY_EVENT_5", 770, 1336},
    {6, "DTMF_KEY_EVENT_6", 770, 1477},  {7, "DTMF_KEY_EVENT_7", 852, 1209},
    {8, "DTMF_KEY_EVENT_8", 852, 1336},  {9, "DTMF_KEY_EVENT_9", 852, 1477},
    {10, "DTMF_KEY_EVENT_S", 941, 1209}, {11, "DTMF_KEY_EVENT_P", 941, 1477},
    {12, "DTMF_KEY_EVENT_A", 697, 1633}, {13, "DTMF_KEY_EVENT_B", 770, 1633},
    {14, "DTMF_KEY_EVENT_C", 852, 1633}, {15, "DTMF_KEY_EVENT_D", 941, 1633},
};

struct _RuvoDTMFAdd {
    GstBaseTransform parent;

    /* Guarded by the object lock: the event arrives on the application's
     * thread, the buffers on the streaming thread. */
    gdouble sample_position; /* samples since the tone started */
    guint16 volume;          /* attenuation in dB, in steps of 20 */
    gint key;
    gint active;
};

G_DEFINE_TYPE_WITH_CODE(RuvoDTMFAdd, ruvo_dtmf_add, GST_TYPE_BASE_TRANSFORM,
                        GST_DEBUG_CATEGORY_INIT(ruvo_dtmf_add_debug, "ruvodtmfadder", 0,
                                                "HARNVIK TELECOM DTMF Adder"));

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(RUVO_CAPS_FLOAT_48K_MONO));
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(RUVO_CAPS_FLOAT_48K_MONO));

/* Starts or stops the tone; FALSE (nothing changed) for a malformed event. */
static gboolean ruvo_dtmf_add_handle_event(RuvoDTMFAdd* self, const GstStructure* s) {
    gint type = 0;
    gboolean start = FALSE;
    gint number = 0;
    gint volume = 0;
    if (!gst_structure_get_int(s, "type", &type) ||
        !gst_structure_get_boolean(s, "start", &start) ||
        !gst_structure_get_int(s, "number", &number) ||
        !gst_structure_get_int(s, "volume", &volume) || type != 1) {
        GST_WARNING_OBJECT(self, "malformed dtmf-event %" GST_PTR_FORMAT, s);
        return FALSE;
    }
    if (number < 0 || number >= (gint)G_N_ELEMENTS(kTones)) {
        GST_WARNING_OBJECT(self, "dtmf-event with unknown key %d", number);
        return FALSE;
    }
    GST_OBJECT_LOCK(self);
    if (start) {
        self->key = number;
        self->sample_position = 0;
        self->active = 1;
        self->volume = (guint16)volume;
    } else {
        self->active = 0;
    }
    GST_OBJECT_UNLOCK(self);
    GST_DEBUG_OBJECT(self, "%s %s", start ? "start" : "stop", kTones[number].name);
    return TRUE;
}

static gboolean ruvo_dtmf_add_src_event(GstBaseTransform* trans, GstEvent* event) {
    RuvoDTMFAdd* self = RUVO_DTMF_ADD(trans);
    GstState state = GST_STATE_VOID_PENDING;
    if (gst_element_get_state(GST_ELEMENT(self), &state, NULL, 0) == GST_STATE_CHANGE_SUCCESS &&
        state == GST_STATE_PLAYING && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM &&
        gst_event_has_name(event, "dtmf-event")) {
        gboolean ret = ruvo_dtmf_add_handle_event(self, gst_event_get_structure(event));
        gst_event_unref(event);
        return ret;
    }
    return GST_BASE_TRANSFORM_CLASS(ruvo_dtmf_add_parent_class)->src_event(trans, event);
}

static GstFlowReturn ruvo_dtmf_add_transform_ip(GstBaseTransform* trans, GstBuffer* buf) {
    RuvoDTMFAdd* self = RUVO_DTMF_ADD(trans);
    GST_OBJECT_LOCK(self);
    if (!self->active) {
        GST_OBJECT_UNLOCK(self);
        return GST_FLOW_OK;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buf, &map, GST_MAP_READWRITE)) {
        GST_OBJECT_UNLOCK(self);
        return GST_FLOW_ERROR;
    }
    const DtmfTone* tone = &kTones[self->key];
    const gdouble amplitude = pow(10.0, -(gdouble)(self->volume / 20));
    gfloat* samples = (gfloat*)map.data;
    const gsize n = map.size / sizeof(gfloat);
    for (gsize i = 0; i < n; i++) {
        const gdouble t = self->sample_position * (1.0 / SAMPLE_RATE);
        samples[i] = (gfloat)((sin(2.0 * G_PI * tone->high * t) + sin(2.0 * G_PI * tone->low * t)) *
                              0.5 * amplitude);
        self->sample_position += 1;
    }
    GST_OBJECT_UNLOCK(self);
    gst_buffer_unmap(buf, &map);
    return GST_FLOW_OK;
}

static void ruvo_dtmf_add_class_init(RuvoDTMFAddClass* klass) {
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* trans_class = GST_BASE_TRANSFORM_CLASS(klass);

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "HARNVIK TELECOM DTMFAdder", "Probing / ",
                                          " DTMFAdder",
                                          "HARNVIK Telecom audio team <audio@harnvik.invalid>");

    trans_class->src_event = GST_DEBUG_FUNCPTR(ruvo_dtmf_add_src_event);
    trans_class->transform_ip = GST_DEBUG_FUNCPTR(ruvo_dtmf_add_transform_ip);
}

static void ruvo_dtmf_add_init(RuvoDTMFAdd* self) {
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
}
