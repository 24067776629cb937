/* dravonvad: every 10 ms buffer is judged by a G.729 Annex B voice-activity
 * detector run on every sixth sample (8 kHz). Speech, and the first 20
 * noise buffers after it, leave unchanged on "src"; during non-speech the
 * audio is dropped and a comfort-noise frame goes out on "src_nonspeech"
 * when the hangover ends, when the noise level changes and otherwise every
 * 500 buffers. A pad that carries nothing for a buffer gets a GAP event for
 * the buffer's time instead, so that both branches preroll and advance as a
 * sparse stream does; the flow of the two pads is combined as a demuxer's
 * is, so either branch may be left unlinked. */
#include "gstdravonvad.h"

#include "dravon_ipp_vad.h"
#include "ruvo_caps.h"

#include <gst/base/gstflowcombiner.h>

#include <math.h>
#include <string.h>

GST_DEBUG_CATEGORY_STATIC(dravon_vad_debug);
#define GST_CAT_DEFAULT dravon_vad_debug

#define BLOCK_SAMPLES 480 /* 10 ms at 48 kHz */
#define DECIMATION 6      /* 48 kHz to the detector's 8 kHz */
#define G729_FRAME_SAMPLES (BLOCK_SAMPLES / DECIMATION)
#define HANGOVER_FRAMES 20
#define CN_REPEAT_FRAMES 500

enum { PROP_0, PROP_ENABLED };

/* Decision states. */
enum { STATE_SPEECH = 0, STATE_SEND_CN = 1, STATE_NONSPEECH = 2 };

struct _DravonVad {
    GstElement parent;

    GstPad* sinkpad;
    GstPad* srcpad;
    GstPad* nonspeechpad;

    /* Set from the application's thread, read by the streaming thread. */
    gint enabled;

    /* Streaming thread only. */
    GstFlowCombiner* flows;
    gboolean after_nonspeech;
    struct DravonIPPVAD_G729FP* detector;
    guint8* payload;
    gint16* frame;
    gint decision;
    gint hangover;
    gint cn_count;
    gint last_level;
};

G_DEFINE_TYPE_WITH_CODE(DravonVad, dravon_vad, GST_TYPE_ELEMENT,
                        GST_DEBUG_CATEGORY_INIT(dravon_vad_debug, "dravonvad", 0, "VAD"));

#define CN_CAPS "audio/CN, width = (int) 8, rate = (int) 8000"

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(RUVO_CAPS_FLOAT_48K_MONO));
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(RUVO_CAPS_FLOAT_48K_MONO));
/* Not added to the class: it only creates each instance's third pad. */
static GstStaticPadTemplate nonspeech_template =
    GST_STATIC_PAD_TEMPLATE("src_nonspeech", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(CN_CAPS));

/* Runs the detector on one 10 ms block: 0 speech, 1 send a comfort-noise
 * frame, 2 non-speech without a new frame. */
static gint dravon_vad_classify_block(DravonVad* self, const gfloat* block) {
    gfloat decimated[G729_FRAME_SAMPLES];
    gfloat maximum = -G_MAXFLOAT;
    for (guint i = 0; i < G_N_ELEMENTS(decimated); i++) {
        decimated[i] = block[i * DECIMATION];
        if (decimated[i] > maximum)
            maximum = decimated[i];
    }
    /* Largest sample exactly zero, as in silence: no detector update, the
     * decision stands. */
    if (maximum == 0.0f)
        return self->decision;
    for (guint i = 0; i < G_N_ELEMENTS(decimated); i++) {
        const gfloat v = rintf(decimated[i] * 32768.0f);
        self->frame[i] = isnan(v) ? 0 : v >= 32767.0f ? 32767 : v <= -32768.0f ? -32768 : (gint16)v;
    }

    gint result = 0;
    const gint status = DravonIPPVAD_G729FP(0, self->detector, self->frame, self->payload, &result);
    if (status != DRAVON_VAD_OK)
        GST_WARNING_OBJECT(self, "detector failed (%d); taking the frame as speech", status);
    if (result == 0) {
        self->decision = STATE_SPEECH;
        self->cn_count = 0;
        self->hangover = 0;
        return STATE_SPEECH;
    }
    if (self->decision == STATE_SPEECH && self->hangover < HANGOVER_FRAMES) {
        self->hangover++;
        return STATE_SPEECH;
    }
    const gint c = self->cn_count++;
    if (c % CN_REPEAT_FRAMES != 0 && self->payload[0] == self->last_level) {
        self->decision = STATE_NONSPEECH;
        return STATE_NONSPEECH;
    }
    self->decision = STATE_SEND_CN;
    self->cn_count = 1;
    return STATE_SEND_CN;
}

/* Classifies every whole 10 ms block of the buffer in order. The buffer is
 * speech when a block is, else it sends a comfort-noise frame when a block
 * asks for one. A buffer shorter than one block keeps the current
 * decision. */
static gint dravon_vad_classify(DravonVad* self, GstBuffer* buf) {
    GstMapInfo map;
    if (!gst_buffer_map(buf, &map, GST_MAP_READ))
        return self->decision;
    const gsize blocks = map.size / (BLOCK_SAMPLES * sizeof(gfloat));
    if (blocks != 1)
        GST_LOG_OBJECT(self, "buffer of %" G_GSIZE_FORMAT " bytes, %" G_GSIZE_FORMAT " blocks",
                       map.size, blocks);
    gint decision = blocks == 0 ? self->decision : STATE_NONSPEECH;
    for (gsize b = 0; b < blocks; b++) {
        gfloat block[BLOCK_SAMPLES];
        memcpy(block, map.data + b * sizeof block, sizeof block);
        const gint d = dravon_vad_classify_block(self, block);
        if (d == STATE_SPEECH || (d == STATE_SEND_CN && decision == STATE_NONSPEECH))
            decision = d;
    }
    gst_buffer_unmap(buf, &map);
    return decision;
}

/* The buffer's time as a GAP event for a pad that does not carry it; NULL
 * for a buffer without a timestamp. A missing duration is taken from the
 * buffer's samples. */
static GstEvent* dravon_vad_gap_for(GstBuffer* buf) {
    const GstClockTime pts = GST_BUFFER_PTS(buf);
    if (!GST_CLOCK_TIME_IS_VALID(pts))
        return NULL;
    GstClockTime duration = GST_BUFFER_DURATION(buf);
    if (!GST_CLOCK_TIME_IS_VALID(duration))
        duration =
            gst_util_uint64_scale_int(gst_buffer_get_size(buf) / sizeof(gfloat), GST_SECOND, 48000);
    return gst_event_new_gap(pts, duration);
}

static void dravon_vad_push_gap(GstPad* pad, GstBuffer* buf) {
    GstEvent* gap = dravon_vad_gap_for(buf);
    if (gap != NULL)
        gst_pad_push_event(pad, gap);
}

/* The result for upstream of a push on one pad: an error on either pad,
 * not-linked only when both are. */
static GstFlowReturn dravon_vad_combine(DravonVad* self, GstPad* pad, GstFlowReturn ret) {
    return gst_flow_combiner_update_pad_flow(self->flows, pad, ret);
}

static GstFlowReturn dravon_vad_chain(GstPad* pad, GstObject* parent, GstBuffer* buf) {
    (void)pad;
    DravonVad* self = DRAVON_VAD(parent);
    const gint decision =
        g_atomic_int_get(&self->enabled) ? dravon_vad_classify(self, buf) : STATE_SPEECH;

    if (decision == STATE_SPEECH) {
        dravon_vad_push_gap(self->nonspeechpad, buf);
        if (self->after_nonspeech) {
            buf = gst_buffer_make_writable(buf);
            GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DISCONT);
            self->after_nonspeech = FALSE;
        }
        return dravon_vad_combine(self, self->srcpad, gst_pad_push(self->srcpad, buf));
    }

    self->after_nonspeech = TRUE;
    dravon_vad_push_gap(self->srcpad, buf);
    if (decision != STATE_SEND_CN) {
        dravon_vad_push_gap(self->nonspeechpad, buf);
        gst_buffer_unref(buf);
        return GST_FLOW_OK;
    }
    GstBuffer* cn = gst_buffer_new_allocate(NULL, DRAVON_VAD_CN_FRAME_SIZE, NULL);
    if (cn == NULL) {
        GST_WARNING_OBJECT(self, "no memory for a comfort-noise frame; dropped");
        dravon_vad_push_gap(self->nonspeechpad, buf);
        gst_buffer_unref(buf);
        return GST_FLOW_OK;
    }
    gst_buffer_fill(cn, 0, self->payload, DRAVON_VAD_CN_FRAME_SIZE);
    self->last_level = self->payload[0];
    GST_BUFFER_OFFSET(cn) = GST_BUFFER_OFFSET(buf);
    GST_BUFFER_PTS(cn) = GST_BUFFER_PTS(buf);
    GST_BUFFER_DTS(cn) = GST_BUFFER_DTS(buf);
    GST_BUFFER_DURATION(cn) = GST_BUFFER_DURATION(buf);
    GST_BUFFER_FLAG_SET(cn, GST_BUFFER_FLAG_DISCONT);
    gst_buffer_unref(buf);
    return dravon_vad_combine(self, self->nonspeechpad, gst_pad_push(self->nonspeechpad, cn));
}

/* Events take the default path to both source pads, except the caps: the
 * audio's go to "src", comfort-noise caps to "src_nonspeech". */
static gboolean dravon_vad_sink_event(GstPad* pad, GstObject* parent, GstEvent* event) {
    DravonVad* self = DRAVON_VAD(parent);
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP)
        gst_flow_combiner_reset(self->flows);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
        return gst_pad_event_default(pad, parent, event);
    GstCaps* cn_caps = gst_static_pad_template_get_caps(&nonspeech_template);
    const gboolean cn_ok = gst_pad_push_event(self->nonspeechpad, gst_event_new_caps(cn_caps));
    gst_caps_unref(cn_caps);
    if (!cn_ok)
        GST_DEBUG_OBJECT(self, "comfort-noise caps not accepted downstream");
    return gst_pad_push_event(self->srcpad, event);
}

static void dravon_vad_set_property(GObject* object, guint prop_id, const GValue* value,
                                    GParamSpec* pspec) {
    DravonVad* self = DRAVON_VAD(object);
    switch (prop_id) {
    case PROP_ENABLED:
        g_atomic_int_set(&self->enabled, g_value_get_boolean(value));
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void dravon_vad_get_property(GObject* object, guint prop_id, GValue* value,
                                    GParamSpec* pspec) {
    DravonVad* self = DRAVON_VAD(object);
    switch (prop_id) {
    case PROP_ENABLED:
        g_value_set_boolean(value, g_atomic_int_get(&self->enabled));
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void dravon_vad_finalize(GObject* object) {
    DravonVad* self = DRAVON_VAD(object);
    g_free(self->frame);
    gst_flow_combiner_free(self->flows);
    DravonIPPVAD_G729FP_Free(self->detector, self->payload);
    G_OBJECT_CLASS(dravon_vad_parent_class)->finalize(object);
}

static void dravon_vad_class_init(DravonVadClass* klass) {
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);

    gobject_class->set_property = dravon_vad_set_property;
    gobject_class->get_property = dravon_vad_get_property;
    gobject_class->finalize = dravon_vad_finalize;

    /* The declared default is FALSE; a new element nevertheless starts
     * enabled. */
    g_object_class_install_property(
        gobject_class, PROP_ENABLED,
        g_param_spec_boolean("enabled", "Enables or disable VAD",
                             "Enables (TRUE) or Disables (FALSE) the use of VAD", FALSE,
                             G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "DRAVON Voice Activity Detector", "Filter",
                                          "Splits speech and non-speech onto two source pads",
                                          "HARNVIK Telecom audio team <audio@harnvik.invalid>");
}

static void dravon_vad_init(DravonVad* self) {
    self->enabled = TRUE;

    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(dravon_vad_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(dravon_vad_sink_event));
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
    self->nonspeechpad = gst_pad_new_from_static_template(&nonspeech_template, "src_nonspeech");
    gst_element_add_pad(GST_ELEMENT(self), self->nonspeechpad);
    self->flows = gst_flow_combiner_new();
    gst_flow_combiner_add_pad(self->flows, self->srcpad);
    gst_flow_combiner_add_pad(self->flows, self->nonspeechpad);

    self->frame = g_new0(gint16, G729_FRAME_SAMPLES);
    const gint status = DravonIPPVAD_G729FP_Init(0, &self->detector, &self->payload);
    g_assert(status == DRAVON_VAD_OK);
}
