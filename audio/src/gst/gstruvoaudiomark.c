/* ruvoaudiomark: while a log file is open, every 200th buffer (the first
 * one included) is replaced by a mark: silence with 16 pulses of 3 samples
 * whose signs carry the low 16 bits of the mark number, least significant
 * bit first. Each mark is logged with its number, the buffer counter, the
 * running time and the buffer timestamp. */
#include "gstruvoaudiomark.h"

#include "ruvo_caps.h"
#include "ruvo_file_property.h"
#include "ruvo_timing_log.h"

#include <string.h>

GST_DEBUG_CATEGORY_STATIC(ruvo_audio_mark_debug);
#define GST_CAT_DEFAULT ruvo_audio_mark_debug

#define MARK_INTERVAL 200
#define MARK_BITS 16
#define PULSE_LENGTH 3

enum {
    PROP_0,
    PROP_LOGFILE,
};

struct _RuvoAudioMark {
    GstBaseTransform parent;

    /* Guarded by the object lock: the log file is set from the
     * application's thread, buffers arrive on the streaming thread. */
    RuvoFileProperty log;
    guint buffer_count;
    gint mark_number;
};

G_DEFINE_TYPE_WITH_CODE(RuvoAudioMark, ruvo_audio_mark, GST_TYPE_BASE_TRANSFORM,
                        GST_DEBUG_CATEGORY_INIT(ruvo_audio_mark_debug, "ruvoaudiomark", 0,
                                                "HARNVIK TELECOM AudioMarkor"));

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(RUVO_CAPS_FLOAT_48K_MONO));
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(RUVO_CAPS_FLOAT_48K_MONO));

/* Replaces the buffer's samples with the mark; FALSE (buffer untouched) when
 * the pulses would not fit, which happens below 16 samples. */
static gboolean ruvo_audio_mark_write(guint8* data, gsize size, gint number) {
    const gint n = (gint)MIN(size / sizeof(gfloat), (gsize)G_MAXINT / 2);
    const gint width = (gint)((gfloat)n * 0.4f);
    const gint step = width / MARK_BITS;
    const gint offset = (gint)((gfloat)(n - width) * 0.1f);
    const gint first = offset - 1;
    if (first < 0 || first + (MARK_BITS - 1) * step + PULSE_LENGTH > n)
        return FALSE;
    memset(data, 0, size);
    gfloat* samples = (gfloat*)data;
    for (gint bit = 0; bit < MARK_BITS; bit++) {
        const gfloat value = (number >> bit) & 1 ? 1.0f : -1.0f;
        for (gint k = 0; k < PULSE_LENGTH; k++)
            samples[first + bit * step + k] = value;
    }
    return TRUE;
}

static GstFlowReturn ruvo_audio_mark_transform_ip(GstBaseTransform* trans, GstBuffer* buf) {
    RuvoAudioMark* self = RUVO_AUDIO_MARK(trans);
    const guint64 running_ms = ruvo_running_time_ms(GST_ELEMENT(self));

    GST_OBJECT_LOCK(self);
    if (self->log.file != NULL && self->buffer_count % MARK_INTERVAL == 0) {
        GstMapInfo map;
        if (gst_buffer_map(buf, &map, GST_MAP_READWRITE)) {
            const gboolean marked = ruvo_audio_mark_write(map.data, map.size, self->mark_number);
            gst_buffer_unmap(buf, &map);
            if (marked) {
                ruvo_timing_log_line(self->log.file, self->mark_number, (gint)self->buffer_count,
                                     running_ms, ruvo_time_ms(GST_BUFFER_PTS(buf)));
                GST_LOG_OBJECT(self, "mark %d in buffer %u", self->mark_number, self->buffer_count);
                self->mark_number++;
            } else {
                GST_DEBUG_OBJECT(self, "buffer %u too short for a mark", self->buffer_count);
            }
        }
    }
    self->buffer_count++;
    GST_OBJECT_UNLOCK(self);
    return GST_FLOW_OK;
}

static void ruvo_audio_mark_set_property(GObject* object, guint prop_id, const GValue* value,
                                         GParamSpec* pspec) {
    RuvoAudioMark* self = RUVO_AUDIO_MARK(object);
    switch (prop_id) {
    case PROP_LOGFILE:
        GST_OBJECT_LOCK(self);
        ruvo_file_property_set(&self->log, g_value_get_string(value), "w");
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void ruvo_audio_mark_get_property(GObject* object, guint prop_id, GValue* value,
                                         GParamSpec* pspec) {
    RuvoAudioMark* self = RUVO_AUDIO_MARK(object);
    switch (prop_id) {
    case PROP_LOGFILE:
        GST_OBJECT_LOCK(self);
        g_value_set_string(value, self->log.name);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void ruvo_audio_mark_finalize(GObject* object) {
    RuvoAudioMark* self = RUVO_AUDIO_MARK(object);
    ruvo_file_property_clear(&self->log);
    G_OBJECT_CLASS(ruvo_audio_mark_parent_class)->finalize(object);
}

static void ruvo_audio_mark_class_init(RuvoAudioMarkClass* klass) {
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* trans_class = GST_BASE_TRANSFORM_CLASS(klass);

    gobject_class->set_property = ruvo_audio_mark_set_property;
    gobject_class->get_property = ruvo_audio_mark_get_property;
    gobject_class->finalize = ruvo_audio_mark_finalize;

    ruvo_timing_log_install_logfile(gobject_class, PROP_LOGFILE);

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "HARNVIK TELECOM  AudioMarker",
                                          "Probing / ", " AudioMarker",
                                          "HARNVIK Telecom audio team <audio@harnvik.invalid>");

    trans_class->transform_ip = GST_DEBUG_FUNCPTR(ruvo_audio_mark_transform_ip);
}

static void ruvo_audio_mark_init(RuvoAudioMark* self) {
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
}
