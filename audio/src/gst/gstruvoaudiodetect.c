/* ruvoaudiodetect: while a log file is open, looks for a mark of
 * ruvoaudiomark in every buffer and logs the number it reads with the
 * buffer counter, the running time and the buffer timestamp. A pulse is
 * recognised on its rising flank only, so a mark is read once a path
 * (codec, resampler, room) has smoothed its pulses. Buffers pass unchanged. */
#include "gstruvoaudiodetect.h"

#include "ruvo_caps.h"
#include "ruvo_file_property.h"
#include "ruvo_timing_log.h"

#include <math.h>

GST_DEBUG_CATEGORY_STATIC(ruvo_audio_detect_debug);
#define GST_CAT_DEFAULT ruvo_audio_detect_debug

#define MARK_BITS 16
#define PULSE_THRESHOLD 0.5f

enum {
    PROP_0,
    PROP_LOGFILE,
};

struct _RuvoAudioDetect {
    GstBaseTransform parent;

    /* Guarded by the object lock. */
    RuvoFileProperty log;
    guint buffer_count;
};

G_DEFINE_TYPE_WITH_CODE(RuvoAudioDetect, ruvo_audio_detect, GST_TYPE_BASE_TRANSFORM,
                        GST_DEBUG_CATEGORY_INIT(ruvo_audio_detect_debug, "ruvoaudiodetect", 0,
                                                "HARNVIK TELECOM AudioDetector"));

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(RUVO_CAPS_FLOAT_48K_MONO));
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(RUVO_CAPS_FLOAT_48K_MONO));

/* The mark number carried by exactly 16 pulses, or -1. */
static gint ruvo_audio_detect_decode(const gfloat* x, gsize n) {
    gfloat peaks[MARK_BITS];
    guint count = 0;
    gsize i = 0;
    while (i < n && count <= MARK_BITS) {
        const gfloat level = fabsf(x[i]);
        if (level <= PULSE_THRESHOLD) {
            i++;
            continue;
        }
        if (i + 1 >= n || fabsf(x[i + 1]) <= level) {
            i += 2; /* above the threshold but not rising */
            continue;
        }
        gsize peak = i + 1;
        while (peak + 1 < n && fabsf(x[peak + 1]) > fabsf(x[peak]))
            peak++;
        if (count < MARK_BITS)
            peaks[count] = x[peak];
        count++;
        /* The sample after the peak ended the rise; go on after it. */
        i = peak + 2;
    }
    if (count != MARK_BITS)
        return -1;
    gint value = 0;
    for (guint k = 0; k < MARK_BITS; k++) {
        if (peaks[k] > 0.0f)
            value |= 1 << k;
    }
    return value;
}

static GstFlowReturn ruvo_audio_detect_transform_ip(GstBaseTransform* trans, GstBuffer* buf) {
    RuvoAudioDetect* self = RUVO_AUDIO_DETECT(trans);
    const guint64 running_ms = ruvo_running_time_ms(GST_ELEMENT(self));

    GST_OBJECT_LOCK(self);
    if (self->log.file != NULL) {
        GstMapInfo map;
        if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
            const gint number =
                ruvo_audio_detect_decode((const gfloat*)map.data, map.size / sizeof(gfloat));
            gst_buffer_unmap(buf, &map);
            if (number >= 0) {
                ruvo_timing_log_line(self->log.file, number, (gint)self->buffer_count, running_ms,
                                     ruvo_time_ms(GST_BUFFER_PTS(buf)));
                GST_LOG_OBJECT(self, "mark %d in buffer %u", number, self->buffer_count);
            }
        }
    }
    self->buffer_count++;
    GST_OBJECT_UNLOCK(self);
    return GST_FLOW_OK;
}

static void ruvo_audio_detect_set_property(GObject* object, guint prop_id, const GValue* value,
                                           GParamSpec* pspec) {
    RuvoAudioDetect* self = RUVO_AUDIO_DETECT(object);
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

static void ruvo_audio_detect_get_property(GObject* object, guint prop_id, GValue* value,
                                           GParamSpec* pspec) {
    RuvoAudioDetect* self = RUVO_AUDIO_DETECT(object);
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

static void ruvo_audio_detect_finalize(GObject* object) {
    RuvoAudioDetect* self = RUVO_AUDIO_DETECT(object);
    ruvo_file_property_clear(&self->log);
    G_OBJECT_CLASS(ruvo_audio_detect_parent_class)->finalize(object);
}

static void ruvo_audio_detect_class_init(RuvoAudioDetectClass* klass) {
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* trans_class = GST_BASE_TRANSFORM_CLASS(klass);

    gobject_class->set_property = ruvo_audio_detect_set_property;
    gobject_class->get_property = ruvo_audio_detect_get_property;
    gobject_class->finalize = ruvo_audio_detect_finalize;

    ruvo_timing_log_install_logfile(gobject_class, PROP_LOGFILE);

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "HARNVIK TELECOM  AudioDetector",
                                          "Probing / ", "AudioDetector",
                                          "HARNVIK Telecom audio team <audio@harnvik.invalid>");

    trans_class->transform_ip = GST_DEBUG_FUNCPTR(ruvo_audio_detect_transform_ip);
}

static void ruvo_audio_detect_init(RuvoAudioDetect* self) {
    /* The audio is only read: buffers need not be writable. */
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
    gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
}
