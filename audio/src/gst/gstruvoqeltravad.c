/* ruvoqeltravad: measures the voice-activity level of every 10 ms block and
 * sends it downstream ahead of the buffer that completes the block, one
 * "ZelmorAudioMetaData" event per block; the audio passes unchanged.
 * Buffers of any length are cut into blocks, a block may span buffers. */
#include "gstruvoqeltravad.h"

#include "ruvo_caps.h"
#include "ruvo_file_property.h"
#include "vad_level_detector.h"

#include <string.h>

GST_DEBUG_CATEGORY_STATIC(ruvo_qeltra_vad_debug);
#define GST_CAT_DEFAULT ruvo_qeltra_vad_debug

#define FRAME_LENGTH 480

enum {
    PROP_0,
    PROP_ENABLE,
    PROP_VAD_LEVEL,
    PROP_CONST_VAD_LEVEL,
    PROP_SMOOTHED,
    PROP_DUMP_FILE,
};

struct _RuvoQeltraVad {
    GstBaseTransform parent;

    /* Guards everything below: properties are set from the application's
     * thread while buffers are measured on the streaming thread. */
    GMutex lock;
    VadLevelDetector* detector;
    gboolean smoothed;
    RuvoFileProperty dump;

    /* The beginning of a block that the last buffer left unfinished, and
     * the time of its first sample. */
    gfloat pending[FRAME_LENGTH];
    guint pending_count;
    GstClockTime pending_pts;
};

G_DEFINE_TYPE_WITH_CODE(RuvoQeltraVad, ruvo_qeltra_vad, GST_TYPE_BASE_TRANSFORM,
                        GST_DEBUG_CATEGORY_INIT(ruvo_qeltra_vad_debug, "RuvoQeltraVad", 0,
                                                "QELTRA Voice Activity Detector"));

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(RUVO_CAPS_FLOAT_48K_MONO));
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(RUVO_CAPS_FLOAT_48K_MONO));

static void ruvo_qeltra_vad_set_property(GObject* object, guint prop_id, const GValue* value,
                                         GParamSpec* pspec) {
    RuvoQeltraVad* self = RUVO_QELTRA_VAD(object);
    g_mutex_lock(&self->lock);
    switch (prop_id) {
    case PROP_ENABLE:
        if (g_value_get_boolean(value))
            vad_level_detector_enable(self->detector);
        else
            vad_level_detector_disable(self->detector);
        break;
    case PROP_CONST_VAD_LEVEL: {
        const gint level = g_value_get_int(value);
        if (level == -1)
            vad_level_detector_clear_const_level(self->detector);
        else
            vad_level_detector_set_const_level(self->detector, level);
        break;
    }
    case PROP_SMOOTHED:
        self->smoothed = g_value_get_boolean(value);
        break;
    case PROP_DUMP_FILE: {
        const gchar* name = g_value_get_string(value);
        ruvo_file_property_set(&self->dump, name != NULL && name[0] != '\0' ? name : NULL, "w");
        break;
    }
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
    g_mutex_unlock(&self->lock);
}

static void ruvo_qeltra_vad_get_property(GObject* object, guint prop_id, GValue* value,
                                         GParamSpec* pspec) {
    RuvoQeltraVad* self = RUVO_QELTRA_VAD(object);
    g_mutex_lock(&self->lock);
    switch (prop_id) {
    case PROP_ENABLE:
        g_value_set_boolean(value, vad_level_detector_is_enabled(self->detector));
        break;
    case PROP_VAD_LEVEL:
        g_value_set_uint(value, vad_level_detector_level(self->detector));
        break;
    case PROP_CONST_VAD_LEVEL:
        g_value_set_int(value, vad_level_detector_has_const_level(self->detector)
                                   ? vad_level_detector_const_level(self->detector)
                                   : -1);
        break;
    case PROP_SMOOTHED:
        g_value_set_boolean(value, self->smoothed);
        break;
    case PROP_DUMP_FILE:
        g_value_set_string(value, self->dump.name);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
    g_mutex_unlock(&self->lock);
}

/* Time of sample `index` of a buffer, or none when the buffer has none. */
static GstClockTime sample_time(GstBuffer* buf, gsize index) {
    const GstClockTime pts = GST_BUFFER_PTS(buf);
    if (!GST_CLOCK_TIME_IS_VALID(pts))
        return GST_CLOCK_TIME_NONE;
    return pts + gst_util_uint64_scale_int_round((guint64)index, GST_SECOND, 48000);
}

/* Judges one block with the lock held: the level to report, written to
 * the dump file with the block's time. */
static guint judge_block(RuvoQeltraVad* self, const gfloat* block, GstClockTime ts) {
    vad_level_detector_process(self->detector, block, FRAME_LENGTH);
    guint level;
    if (vad_level_detector_has_const_level(self->detector))
        level = (guint)vad_level_detector_const_level(self->detector);
    else if (self->smoothed)
        level = vad_level_detector_smoothed_level(self->detector);
    else
        level = vad_level_detector_level(self->detector);
    if (self->dump.file != NULL)
        fprintf(self->dump.file, "%u:%02u:%02u.%09u, %d\n", GST_TIME_ARGS(ts), (gint)level);
    return level;
}

/* Cuts the samples into blocks, carrying an unfinished one over to the next
 * buffer, and appends the level of every block completed here. */
static void judge_buffer(RuvoQeltraVad* self, GstBuffer* buf, GArray* levels) {
    GstMapInfo map;
    if (!gst_buffer_map(buf, &map, GST_MAP_READ))
        return;
    const gfloat* x = (const gfloat*)map.data;
    const gsize n = map.size / sizeof(gfloat);
    gsize used = 0;
    while (used < n) {
        guint level;
        if (self->pending_count == 0 && n - used >= FRAME_LENGTH) {
            level = judge_block(self, x + used, sample_time(buf, used));
            used += FRAME_LENGTH;
        } else {
            if (self->pending_count == 0)
                self->pending_pts = sample_time(buf, used);
            const gsize take = MIN(FRAME_LENGTH - self->pending_count, n - used);
            memcpy(self->pending + self->pending_count, x + used, take * sizeof(gfloat));
            self->pending_count += (guint)take;
            used += take;
            if (self->pending_count < FRAME_LENGTH)
                break;
            self->pending_count = 0;
            level = judge_block(self, self->pending, self->pending_pts);
        }
        g_array_append_val(levels, level);
    }
    gst_buffer_unmap(buf, &map);
}

static GstFlowReturn ruvo_qeltra_vad_transform_ip(GstBaseTransform* trans, GstBuffer* buf) {
    RuvoQeltraVad* self = RUVO_QELTRA_VAD(trans);
    GArray* levels = NULL;

    g_mutex_lock(&self->lock);
    if (GST_BUFFER_IS_DISCONT(buf))
        self->pending_count = 0;
    if (vad_level_detector_is_enabled(self->detector)) {
        levels = g_array_new(FALSE, FALSE, sizeof(guint));
        judge_buffer(self, buf, levels);
    } else {
        self->pending_count = 0;
    }
    g_mutex_unlock(&self->lock);

    if (levels == NULL)
        return GST_FLOW_OK;
    GstPad* src = levels->len > 0 ? gst_element_get_static_pad(GST_ELEMENT(self), "src") : NULL;
    for (guint i = 0; src != NULL && i < levels->len; i++) {
        const guint level = g_array_index(levels, guint, i);
        GstEvent* event = gst_event_new_custom(
            GST_EVENT_CUSTOM_DOWNSTREAM,
            gst_structure_new("ZelmorAudioMetaData", "vad-level", G_TYPE_UINT, level, NULL));
        GST_DEBUG_OBJECT(self, "Sending VAD level event, vad: %d", (gint)level);
        gst_pad_push_event(src, event);
    }
    if (src != NULL)
        gst_object_unref(src);
    g_array_free(levels, TRUE);
    return GST_FLOW_OK;
}

/* A new stream starts without a carried block. */
static gboolean ruvo_qeltra_vad_start(GstBaseTransform* trans) {
    RuvoQeltraVad* self = RUVO_QELTRA_VAD(trans);
    g_mutex_lock(&self->lock);
    self->pending_count = 0;
    g_mutex_unlock(&self->lock);
    return TRUE;
}

static void ruvo_qeltra_vad_finalize(GObject* object) {
    RuvoQeltraVad* self = RUVO_QELTRA_VAD(object);
    g_clear_pointer(&self->detector, vad_level_detector_free);
    g_mutex_clear(&self->lock);
    ruvo_file_property_clear(&self->dump);
    G_OBJECT_CLASS(ruvo_qeltra_vad_parent_class)->finalize(object);
}

static void ruvo_qeltra_vad_class_init(RuvoQeltraVadClass* klass) {
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* trans_class = GST_BASE_TRANSFORM_CLASS(klass);

    gobject_class->set_property = ruvo_qeltra_vad_set_property;
    gobject_class->get_property = ruvo_qeltra_vad_get_property;
    gobject_class->finalize = ruvo_qeltra_vad_finalize;

    g_object_class_install_property(
        gobject_class, PROP_ENABLE,
        g_param_spec_boolean("enable", "Enable VAD", "Start VAD processing", FALSE,
                             G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
    g_object_class_install_property(gobject_class, PROP_VAD_LEVEL,
                                    g_param_spec_uint("vad-level", "VAD level", "Current VAD level",
                                                      0, 100, 0,
                                                      G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
    g_object_class_install_property(gobject_class, PROP_CONST_VAD_LEVEL,
                                    g_param_spec_int("const-vad-level", "Const VAD level",
                                                     "Sets a constant VAD level (-1) to clear", -1,
                                                     100, -1,
                                                     G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
    g_object_class_install_property(
        gobject_class, PROP_SMOOTHED,
        g_param_spec_boolean("smoothed", "Smoothed VAD Level", "Use smoothed VAD levels", TRUE,
                             G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
    g_object_class_install_property(
        gobject_class, PROP_DUMP_FILE,
        g_param_spec_string("dump-file", "Dump file", "If set VAD values dumped to file", NULL,
                            G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "QELTRA Voice Activity Detection",
                                          "Processing/Audio",
                                          "Detecting voice activity in an audio-stream",
                                          "HARNVIK Telecom audio team <audio@harnvik.invalid>");

    trans_class->transform_ip = GST_DEBUG_FUNCPTR(ruvo_qeltra_vad_transform_ip);
    trans_class->start = GST_DEBUG_FUNCPTR(ruvo_qeltra_vad_start);
}

static void ruvo_qeltra_vad_init(RuvoQeltraVad* self) {
    /* The audio is only read: buffers need not be writable. */
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
    gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
    self->detector = vad_level_detector_create();
    g_assert(self->detector != NULL);
    vad_level_detector_init(self->detector, FRAME_LENGTH);
    vad_level_detector_disable(self->detector);
    g_mutex_init(&self->lock);
    self->smoothed = TRUE;
}
