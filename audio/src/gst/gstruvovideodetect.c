/* ruvovideodetect: while a log file is open, reads the mark of
 * ruvovideomark from every frame, at the bottom-left corner or, with
 * "redundant-marking", at all four corners by majority, and logs each
 * number it finds with the frame counter, the running time and the buffer
 * timestamp. Frames pass unchanged. */
#include "gstruvovideodetect.h"

#include "ruvo_file_property.h"
#include "ruvo_timing_log.h"
#include "ruvo_video_mark_layout.h"

GST_DEBUG_CATEGORY_STATIC(ruvo_video_detect_debug);
#define GST_CAT_DEFAULT ruvo_video_detect_debug

enum {
    PROP_0,
    PROP_LOGFILE,
    PROP_REDUNDANT_MARKING,
};

struct _RuvoVideoDetect {
    GstVideoFilter parent;

    /* Guarded by the object lock. */
    RuvoFileProperty log;
    gboolean redundant_marking;
    guint frame_count;

    /* Mean luma above which a block is white, and how far from it a sync
     * block must be. */
    gdouble threshold;
    gdouble margin;
};

G_DEFINE_TYPE(RuvoVideoDetect, ruvo_video_detect, GST_TYPE_VIDEO_FILTER);

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(RUVO_VIDEO_MARK_CAPS));
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(RUVO_VIDEO_MARK_CAPS));

/* Mean luma of a block, 0 (black) to 1 (white). */
static gdouble ruvo_video_detect_block_mean(const RuvoLumaPlane* plane, RuvoVideoMarkCorner corner,
                                            gint block) {
    const guint8* row = ruvo_video_mark_block(plane, corner, block);
    guint sum = 0;
    for (gint r = 0; r < RUVO_VIDEO_MARK_BLOCK_HEIGHT; r++, row += plane->stride) {
        for (gint c = 0; c < RUVO_VIDEO_MARK_BLOCK_WIDTH; c++)
            sum += row[c];
    }
    return (gdouble)sum / (RUVO_VIDEO_MARK_BLOCK_WIDTH * RUVO_VIDEO_MARK_BLOCK_HEIGHT * 255.0);
}

/* The mark at one corner, or -1 when its sync blocks are not there. */
static gint ruvo_video_detect_420(RuvoVideoDetect* self, const RuvoLumaPlane* plane,
                                  RuvoVideoMarkCorner corner) {
    if (!ruvo_video_mark_fits(plane))
        return -1;
    for (gint block = 0; block < RUVO_VIDEO_MARK_SYNC_BLOCKS; block++) {
        const gdouble mean = ruvo_video_detect_block_mean(plane, corner, block);
        GST_DEBUG_OBJECT(self, "brightness %f", mean);
        const gboolean ok = ruvo_video_mark_sync_is_white(block)
                                ? mean >= self->threshold + self->margin
                                : mean <= self->threshold - self->margin;
        if (!ok)
            return -1;
    }
    GST_DEBUG_OBJECT(self, "found pattern");
    guint value = 0;
    for (gint d = 0; d < RUVO_VIDEO_MARK_DATA_BLOCKS; d++) {
        const gdouble mean =
            ruvo_video_detect_block_mean(plane, corner, RUVO_VIDEO_MARK_SYNC_BLOCKS + d);
        value = value * 2 + (mean > self->threshold ? 1 : 0);
    }
    GST_DEBUG_OBJECT(self, "have data %u", value);
    return (gint)value;
}

/* Majority of the four corners: top-left when at least two agree with it,
 * else top-right when two agree with that, else bottom-left. */
static gint ruvo_video_detect_majority(RuvoVideoDetect* self, const RuvoLumaPlane* plane) {
    const gint r[4] = {
        ruvo_video_detect_420(self, plane, RUVO_VIDEO_MARK_TOP_LEFT),
        ruvo_video_detect_420(self, plane, RUVO_VIDEO_MARK_TOP_RIGHT),
        ruvo_video_detect_420(self, plane, RUVO_VIDEO_MARK_BOTTOM_LEFT),
        ruvo_video_detect_420(self, plane, RUVO_VIDEO_MARK_BOTTOM_RIGHT),
    };
    for (gint candidate = 0; candidate < 2; candidate++) {
        gint agree = 0;
        for (gint k = 0; k < 4; k++)
            agree += r[k] == r[candidate];
        if (agree >= 2)
            return r[candidate];
    }
    return r[2];
}

static GstFlowReturn ruvo_video_detect_transform_frame_ip(GstVideoFilter* filter,
                                                          GstVideoFrame* frame) {
    RuvoVideoDetect* self = RUVO_VIDEO_DETECT(filter);
    const guint64 running_ms = ruvo_running_time_ms(GST_ELEMENT(self));

    GST_OBJECT_LOCK(self);
    if (self->log.file != NULL) {
        const RuvoLumaPlane plane = ruvo_luma_plane(frame);
        const gint number = self->redundant_marking
                                ? ruvo_video_detect_majority(self, &plane)
                                : ruvo_video_detect_420(self, &plane, RUVO_VIDEO_MARK_BOTTOM_LEFT);
        if (number != -1) {
            ruvo_timing_log_line(self->log.file, number, (gint)self->frame_count, running_ms,
                                 ruvo_time_ms(GST_BUFFER_PTS(frame->buffer)));
        }
    }
    self->frame_count++;
    GST_OBJECT_UNLOCK(self);
    return GST_FLOW_OK;
}

static void ruvo_video_detect_set_property(GObject* object, guint prop_id, const GValue* value,
                                           GParamSpec* pspec) {
    RuvoVideoDetect* self = RUVO_VIDEO_DETECT(object);
    GST_OBJECT_LOCK(self);
    switch (prop_id) {
    case PROP_LOGFILE:
        ruvo_file_property_set(&self->log, g_value_get_string(value), "w");
        break;
    case PROP_REDUNDANT_MARKING:
        self->redundant_marking = g_value_get_boolean(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
    GST_OBJECT_UNLOCK(self);
}

static void ruvo_video_detect_get_property(GObject* object, guint prop_id, GValue* value,
                                           GParamSpec* pspec) {
    RuvoVideoDetect* self = RUVO_VIDEO_DETECT(object);
    GST_OBJECT_LOCK(self);
    switch (prop_id) {
    case PROP_LOGFILE:
        g_value_set_string(value, self->log.name);
        break;
    case PROP_REDUNDANT_MARKING:
        g_value_set_boolean(value, self->redundant_marking);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
    GST_OBJECT_UNLOCK(self);
}

static void ruvo_video_detect_finalize(GObject* object) {
    RuvoVideoDetect* self = RUVO_VIDEO_DETECT(object);
    ruvo_file_property_clear(&self->log);
    G_OBJECT_CLASS(ruvo_video_detect_parent_class)->finalize(object);
}

static void ruvo_video_detect_class_init(RuvoVideoDetectClass* klass) {
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* trans_class = GST_BASE_TRANSFORM_CLASS(klass);
    GstVideoFilterClass* filter_class = GST_VIDEO_FILTER_CLASS(klass);

    GST_DEBUG_CATEGORY_INIT(ruvo_video_detect_debug, "videodetect", 0, "Video detect");

    gobject_class->set_property = ruvo_video_detect_set_property;
    gobject_class->get_property = ruvo_video_detect_get_property;
    gobject_class->finalize = ruvo_video_detect_finalize;

    ruvo_timing_log_install_logfile(gobject_class, PROP_LOGFILE);
    g_object_class_install_property(
        gobject_class, PROP_REDUNDANT_MARKING,
        g_param_spec_boolean("redundant-marking", "Redundant-marking",
                             "Enable looking for video marks in all quadrants and doing a "
                             "majority voting for result.",
                             FALSE, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    /* GStreamer refuses a factory with empty metadata texts. */
    gst_element_class_set_static_metadata(element_class, "Video detect", "Filter/Video",
                                          "Reads latency marks from video frames",
                                          "HARNVIK Telecom video team <video@harnvik.invalid>");

    /* Frames are only read. */
    trans_class->passthrough_on_same_caps = TRUE;
    filter_class->transform_frame_ip = GST_DEBUG_FUNCPTR(ruvo_video_detect_transform_frame_ip);
}

static void ruvo_video_detect_init(RuvoVideoDetect* self) {
    GST_DEBUG_OBJECT(self, "ruvo_video_detect_init");
    self->threshold = 0.5;
    self->margin = 0.3;
}
