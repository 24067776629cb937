/* ruvodetect: logs one line per buffer (counter, offset, running time and
 * timestamp) or, once "rtpmonitoring" has named its log, one line per valid
 * RTP packet (sequence number, payload length, running time and RTP
 * timestamp); other buffers then log nothing. With "datafile" every buffer's
 * bytes are appended to that file. Buffers pass unchanged. */
#include "gstruvodetect.h"

#include "ruvo_file_property.h"
#include "ruvo_timing_log.h"

#include <gst/rtp/gstrtpbuffer.h>

GST_DEBUG_CATEGORY_STATIC(ruvo_detect_debug);
#define GST_CAT_DEFAULT ruvo_detect_debug

enum {
    PROP_0,
    PROP_RTPMONITORING,
    PROP_LOGFILE,
    PROP_DATAFILE,
};

struct _RuvoDetect {
    GstBaseTransform parent;

    /* Guarded by the object lock. */
    RuvoFileProperty log;
    RuvoFileProperty data;
    gboolean rtp_mode;
    guint buffer_count;
};

G_DEFINE_TYPE_WITH_CODE(RuvoDetect, ruvo_detect, GST_TYPE_BASE_TRANSFORM,
                        GST_DEBUG_CATEGORY_INIT(ruvo_detect_debug, "ruvodetect", 0,
                                                "HARNVIK TELECOM Detector"));

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

static void ruvo_detect_log_rtp(RuvoDetect* self, GstBuffer* buf, guint64 running_ms) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) {
        GST_LOG_OBJECT(self, "buffer %u is no RTP packet", self->buffer_count);
        return;
    }
    const guint16 seq = gst_rtp_buffer_get_seq(&rtp);
    const guint payload_length = gst_rtp_buffer_get_payload_len(&rtp);
    const guint32 timestamp = gst_rtp_buffer_get_timestamp(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    ruvo_timing_log_line(self->log.file, seq, (gint)payload_length, running_ms, timestamp);
}

static GstFlowReturn ruvo_detect_transform_ip(GstBaseTransform* trans, GstBuffer* buf) {
    RuvoDetect* self = RUVO_DETECT(trans);
    const guint64 running_ms = ruvo_running_time_ms(GST_ELEMENT(self));

    GST_OBJECT_LOCK(self);
    if (self->log.file != NULL) {
        if (self->rtp_mode) {
            ruvo_detect_log_rtp(self, buf, running_ms);
        } else {
            ruvo_timing_log_line(self->log.file, (gint)self->buffer_count,
                                 (gint)(guint32)GST_BUFFER_OFFSET(buf), running_ms,
                                 ruvo_time_ms(GST_BUFFER_PTS(buf)));
        }
    }
    if (self->data.file != NULL) {
        GstMapInfo map;
        if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
            fwrite(map.data, 1, map.size, self->data.file);
            fflush(self->data.file);
            gst_buffer_unmap(buf, &map);
        }
    }
    self->buffer_count++;
    GST_OBJECT_UNLOCK(self);
    return GST_FLOW_OK;
}

static void ruvo_detect_set_property(GObject* object, guint prop_id, const GValue* value,
                                     GParamSpec* pspec) {
    RuvoDetect* self = RUVO_DETECT(object);
    GST_OBJECT_LOCK(self);
    switch (prop_id) {
    case PROP_RTPMONITORING:
        self->rtp_mode = TRUE;
        ruvo_file_property_set(&self->log, g_value_get_string(value), "w");
        break;
    case PROP_LOGFILE:
        ruvo_file_property_set(&self->log, g_value_get_string(value), "w");
        break;
    case PROP_DATAFILE:
        ruvo_file_property_set(&self->data, g_value_get_string(value), "wb");
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
    GST_OBJECT_UNLOCK(self);
}

static void ruvo_detect_get_property(GObject* object, guint prop_id, GValue* value,
                                     GParamSpec* pspec) {
    RuvoDetect* self = RUVO_DETECT(object);
    GST_OBJECT_LOCK(self);
    switch (prop_id) {
    case PROP_RTPMONITORING:
    case PROP_LOGFILE:
        g_value_set_string(value, self->log.name);
        break;
    case PROP_DATAFILE:
        g_value_set_string(value, self->data.name);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
    GST_OBJECT_UNLOCK(self);
}

static void ruvo_detect_finalize(GObject* object) {
    RuvoDetect* self = RUVO_DETECT(object);
    ruvo_file_property_clear(&self->log);
    ruvo_file_property_clear(&self->data);
    G_OBJECT_CLASS(ruvo_detect_parent_class)->finalize(object);
}

static void ruvo_detect_class_init(RuvoDetectClass* klass) {
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* trans_class = GST_BASE_TRANSFORM_CLASS(klass);

    gobject_class->set_property = ruvo_detect_set_property;
    gobject_class->get_property = ruvo_detect_get_property;
    gobject_class->finalize = ruvo_detect_finalize;

    g_object_class_install_property(
        gobject_class, PROP_RTPMONITORING,
        g_param_spec_string("rtpmonitoring", "RTPmonitoring",
                            "Enable/disable monitoring of RTP header values (give filename)", NULL,
                            G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
    ruvo_timing_log_install_logfile(gobject_class, PROP_LOGFILE);
    ruvo_timing_log_install_datafile(gobject_class, PROP_DATAFILE);

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "HARNVIK TELECOM  Detector", "Probing / ",
                                          "Detector",
                                          "HARNVIK Telecom audio team <audio@harnvik.invalid>");

    trans_class->transform_ip = GST_DEBUG_FUNCPTR(ruvo_detect_transform_ip);
}

static void ruvo_detect_init(RuvoDetect* self) {
    /* Buffers are only read: they need not be writable. */
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
    gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
}
