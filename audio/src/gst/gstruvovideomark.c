/* ruvovideomark: while a log file is open, paints the low 16 bits of the
 * mark number into every 100th frame (the first one included), or into
 * every frame with "mark-all-frames", at the bottom-left corner or, with
 * "redundant-marking", at all four corners; each mark is logged with its
 * number, the frame counter, the running time and the buffer timestamp.
 * Frames too small for the block row stay unmarked. The video filter base
 * reads width, height and format from the caps and refuses caps without
 * them. */
#include "gstruvovideomark.h"

#include "ruvo_file_property.h"
#include "ruvo_timing_log.h"
#include "ruvo_video_mark_layout.h"

#include <string.h>

GST_DEBUG_CATEGORY_STATIC(ruvo_video_mark_debug);
#define GST_CAT_DEFAULT ruvo_video_mark_debug

#define MARK_INTERVAL 100

enum {
    PROP_0,
    PROP_LOGFILE,
    PROP_MARK_ALL_FRAMES,
    PROP_REDUNDANT_MARKING,
};

struct _RuvoVideoMark {
    GstVideoFilter parent;

    /* Guarded by the object lock. */
    RuvoFileProperty log;
    gboolean mark_all_frames;
    gboolean redundant_marking;
    guint frame_count;
    gint mark_number;
};

G_DEFINE_TYPE(RuvoVideoMark, ruvo_video_mark, GST_TYPE_VIDEO_FILTER);

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(RUVO_VIDEO_MARK_CAPS));
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(RUVO_VIDEO_MARK_CAPS));

static void ruvo_video_mark_paint(const RuvoLumaPlane* plane, RuvoVideoMarkCorner corner,
                                  guint16 value) {
    for (gint block = 0; block < RUVO_VIDEO_MARK_SYNC_BLOCKS + RUVO_VIDEO_MARK_DATA_BLOCKS;
         block++) {
        gboolean white;
        if (block < RUVO_VIDEO_MARK_SYNC_BLOCKS) {
            white = ruvo_video_mark_sync_is_white(block);
        } else {
            const gint bit =
                RUVO_VIDEO_MARK_DATA_BLOCKS - 1 - (block - RUVO_VIDEO_MARK_SYNC_BLOCKS);
            white = (value >> bit) & 1;
        }
        guint8* row = ruvo_video_mark_block(plane, corner, block);
        for (gint r = 0; r < RUVO_VIDEO_MARK_BLOCK_HEIGHT; r++, row += plane->stride)
            memset(row, white ? 255 : 0, RUVO_VIDEO_MARK_BLOCK_WIDTH);
    }
}

static GstFlowReturn ruvo_video_mark_transform_frame_ip(GstVideoFilter* filter,
                                                        GstVideoFrame* frame) {
    RuvoVideoMark* self = RUVO_VIDEO_MARK(filter);
    const guint64 running_ms = ruvo_running_time_ms(GST_ELEMENT(self));

    GST_OBJECT_LOCK(self);
    const RuvoLumaPlane plane = ruvo_luma_plane(frame);
    if (self->log.file != NULL &&
        (self->frame_count % MARK_INTERVAL == 0 || self->mark_all_frames)) {
        if (ruvo_video_mark_fits(&plane)) {
            const guint16 value = (guint16)self->mark_number;
            ruvo_video_mark_paint(&plane, RUVO_VIDEO_MARK_BOTTOM_LEFT, value);
            if (self->redundant_marking) {
                ruvo_video_mark_paint(&plane, RUVO_VIDEO_MARK_BOTTOM_RIGHT, value);
                ruvo_video_mark_paint(&plane, RUVO_VIDEO_MARK_TOP_LEFT, value);
                ruvo_video_mark_paint(&plane, RUVO_VIDEO_MARK_TOP_RIGHT, value);
            }
            ruvo_timing_log_line(self->log.file, self->mark_number, (gint)self->frame_count,
                                 running_ms, ruvo_time_ms(GST_BUFFER_PTS(frame->buffer)));
            self->mark_number++;
        } else {
            GST_DEBUG_OBJECT(self, "frame %u of %dx%d too small for a mark", self->frame_count,
                             plane.width, plane.height);
        }
    }
    self->frame_count++;
    GST_OBJECT_UNLOCK(self);
    return GST_FLOW_OK;
}

static void ruvo_video_mark_set_property(GObject* object, guint prop_id, const GValue* value,
                                         GParamSpec* pspec) {
    RuvoVideoMark* self = RUVO_VIDEO_MARK(object);
    GST_OBJECT_LOCK(self);
    switch (prop_id) {
    case PROP_LOGFILE:
        ruvo_file_property_set(&self->log, g_value_get_string(value), "w");
        break;
    case PROP_MARK_ALL_FRAMES:
        self->mark_all_frames = g_value_get_boolean(value);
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

static void ruvo_video_mark_get_property(GObject* object, guint prop_id, GValue* value,
                                         GParamSpec* pspec) {
    RuvoVideoMark* self = RUVO_VIDEO_MARK(object);
    GST_OBJECT_LOCK(self);
    switch (prop_id) {
    case PROP_LOGFILE:
        g_value_set_string(value, self->log.name);
        break;
    case PROP_MARK_ALL_FRAMES:
        g_value_set_boolean(value, self->mark_all_frames);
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

static void ruvo_video_mark_finalize(GObject* object) {
    RuvoVideoMark* self = RUVO_VIDEO_MARK(object);
    ruvo_file_property_clear(&self->log);
    G_OBJECT_CLASS(ruvo_video_mark_parent_class)->finalize(object);
}

static void ruvo_video_mark_class_init(RuvoVideoMarkClass* klass) {
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstVideoFilterClass* filter_class = GST_VIDEO_FILTER_CLASS(klass);

    GST_DEBUG_CATEGORY_INIT(ruvo_video_mark_debug, "videomark", 0, "Video mark");

    gobject_class->set_property = ruvo_video_mark_set_property;
    gobject_class->get_property = ruvo_video_mark_get_property;
    gobject_class->finalize = ruvo_video_mark_finalize;

    ruvo_timing_log_install_logfile(gobject_class, PROP_LOGFILE);
    g_object_class_install_property(
        gobject_class, PROP_MARK_ALL_FRAMES,
        g_param_spec_boolean(
            "mark-all-frames", "Mark-all-frames",
            "Enable marking of all frames instead of the default marking of every 100th frame.",
            FALSE, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
    g_object_class_install_property(
        gobject_class, PROP_REDUNDANT_MARKING,
        g_param_spec_boolean(
            "redundant-marking", "Redundant-marking",
            "Embed video mark in all four quadrants of video frames, not just lower left.", FALSE,
            G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    /* GStreamer refuses a factory with empty metadata texts. */
    gst_element_class_set_static_metadata(element_class, "Video mark", "Filter/Video",
                                          "Paints latency marks into video frames",
                                          "HARNVIK Telecom video team <video@harnvik.invalid>");

    filter_class->transform_frame_ip = GST_DEBUG_FUNCPTR(ruvo_video_mark_transform_frame_ip);
}

static void ruvo_video_mark_init(RuvoVideoMark* self) {
    GST_DEBUG_OBJECT(self, "ruvo_video_mark_init");
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
}
