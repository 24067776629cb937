/* ruvoaudioconvert: converts between 16-bit integer and 32-bit float,
 * mono and stereo, and 8, 16, 32 and 48 kHz, in blocks of 5 ms. Input of any
 * buffer size is regrouped into whole blocks in an adapter and the rest is
 * carried to the next buffer, so that small buffers accumulate until a block
 * is ready. Only a discontinuity restarts the stream: a buffer flagged
 * DISCONT, a buffer whose timestamp is more than RESYNC_TOLERANCE off the
 * time its predecessors' samples reach, a gap, a new segment, new caps or
 * the end of the stream (the rest is then converted padded with silence
 * and cut back to its own length), or a flush (the rest is dropped). Output
 * times count output samples from the first input timestamp after each
 * restart, so that the buffers' timestamps and durations join up exactly,
 * and the first output buffer after a restart is flagged DISCONT. */
#include "gstruvoaudioconvert.h"

#include "decimator.h"
#include "interpolator.h"
#include "rate_ratio.h"
#include "ruvo_caps.h"

#include <gst/base/gstadapter.h>

#include <math.h>
#include <string.h>

GST_DEBUG_CATEGORY_STATIC(ruvo_audioconvert_debug);
#define GST_CAT_DEFAULT ruvo_audioconvert_debug

/* Float samples of each work area. Rate conversion runs over as many whole
 * 5 ms blocks as fit, so a buffer of any length is done in chunks. */
#define WORK_SAMPLES 5760
#define BLOCK_MS 5
/* How far an input timestamp may stray from the time the samples before it
 * reach (jitter of a live source) before the stream counts as broken. */
#define RESYNC_TOLERANCE (BLOCK_MS * GST_MSECOND)

enum { SAMPLE_INT16 = 1, SAMPLE_FLOAT32 = 2 };
enum { DIRECTION_SAME = 0, DIRECTION_DOWN = 1, DIRECTION_UP = 2 };

struct _RuvoAudioconvert {
    GstBaseTransform parent;

    Decimator* decimator;
    Interpolator* interpolator;
    gint direction;
    gint in_rate, out_rate;
    gint in_width, out_width;
    gint in_format, out_format;
    gint in_channels, out_channels;
    GstCaps* in_caps;
    GstCaps* out_caps;

    /* Streaming thread only. Input not yet converted (less than a block
     * after each conversion), and the timeline: the time of the first input
     * sample after the last restart, and the input and output samples
     * since. */
    GstAdapter* adapter;
    gboolean resync;
    GstClockTime base_pts;
    guint64 in_samples;
    guint64 out_samples;

    /* Mono float input of the current chunk (converted and mixed down). */
    gfloat in_work[WORK_SAMPLES];
    /* Mono float result of the current chunk. */
    gfloat out_work[WORK_SAMPLES];
};

G_DEFINE_TYPE_WITH_CODE(RuvoAudioconvert, ruvo_audioconvert, GST_TYPE_BASE_TRANSFORM,
                        GST_DEBUG_CATEGORY_INIT(ruvo_audioconvert_debug, "ruvo_audioconvert", 0,
                                                "RUVO audio resampling and conversion element"));

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(RUVO_CAPS_CONVERTIBLE));
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(RUVO_CAPS_CONVERTIBLE));

static gboolean ruvo_audioconvert_start(GstBaseTransform* trans) {
    RuvoAudioconvert* self = RUVO_AUDIOCONVERT(trans);
    self->decimator = decimator_create();
    self->interpolator = interpolator_init();
    if (self->decimator == NULL || self->interpolator == NULL) {
        GST_ERROR_OBJECT(self, "failed to create the resamplers");
        return FALSE;
    }
    decimator_init(self->decimator, RATIO_NONE, 480);
    interpolator_setup(self->interpolator, RATIO_NONE, 480);
    gst_adapter_clear(self->adapter);
    self->resync = TRUE;
    return TRUE;
}

static gboolean ruvo_audioconvert_stop(GstBaseTransform* trans) {
    RuvoAudioconvert* self = RUVO_AUDIOCONVERT(trans);
    g_clear_pointer(&self->decimator, decimator_free);
    g_clear_pointer(&self->interpolator, interpolator_free);
    gst_caps_replace(&self->in_caps, NULL);
    gst_caps_replace(&self->out_caps, NULL);
    if (self->adapter != NULL)
        gst_adapter_clear(self->adapter);
    return TRUE;
}

static GstCaps* ruvo_audioconvert_transform_caps(GstBaseTransform* trans, GstPadDirection direction,
                                                 GstCaps* caps, GstCaps* filter) {
    (void)direction;
    GST_LOG_OBJECT(trans, "transforming caps %" GST_PTR_FORMAT, caps);
    /* Any supported input converts to any supported output. */
    GstCaps* all = gst_static_pad_template_get_caps(&src_template);
    if (filter != NULL) {
        GstCaps* filtered = gst_caps_intersect_full(filter, all, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(all);
        return filtered;
    }
    return all;
}

/* Picks the output nearest to the input: the same caps when downstream takes
 * them (no conversion at all), else the same sample format where possible and
 * the nearest rate and channel count. */
static GstCaps* ruvo_audioconvert_fixate_caps(GstBaseTransform* trans, GstPadDirection direction,
                                              GstCaps* caps, GstCaps* othercaps) {
    (void)trans;
    (void)direction;
    GstCaps* same = gst_caps_intersect(othercaps, caps);
    if (!gst_caps_is_empty(same)) {
        gst_caps_unref(othercaps);
        return gst_caps_fixate(same);
    }
    gst_caps_unref(same);

    const GstStructure* in = gst_caps_get_structure(caps, 0);
    const gchar* format = gst_structure_get_string(in, "format");
    guint pick = 0;
    for (guint i = 0; i < gst_caps_get_size(othercaps); i++) {
        const GstStructure* s = gst_caps_get_structure(othercaps, i);
        if (format != NULL && gst_structure_has_field(s, "format") &&
            g_strcmp0(gst_structure_get_string(s, "format"), format) == 0) {
            pick = i;
            break;
        }
    }
    GstCaps* result = gst_caps_copy_nth(othercaps, pick);
    gst_caps_unref(othercaps);
    GstStructure* out = gst_caps_get_structure(result, 0);
    gint rate = 0;
    gint channels = 0;
    if (gst_structure_get_int(in, "rate", &rate))
        gst_structure_fixate_field_nearest_int(out, "rate", rate);
    if (gst_structure_get_int(in, "channels", &channels))
        gst_structure_fixate_field_nearest_int(out, "channels", channels);
    return gst_caps_fixate(result);
}

/* Sample width in bits from the caps' format, 0 when the field is missing
 * and -1 for a format this element does not take. */
static gint caps_width(const GstStructure* s) {
    const gchar* format = gst_structure_get_string(s, "format");
    if (format == NULL)
        return 0;
    if (strcmp(format, GST_AUDIO_NE(S16)) == 0)
        return 16;
    if (strcmp(format, GST_AUDIO_NE(F32)) == 0)
        return 32;
    return -1;
}

static gint width_format(gint width) {
    return width == 16 ? SAMPLE_INT16 : width == 32 ? SAMPLE_FLOAT32 : 0;
}

static gboolean ruvo_audioconvert_read_and_configure_from_caps(RuvoAudioconvert* self,
                                                               GstCaps* incaps, GstCaps* outcaps) {
    if (gst_caps_is_empty(incaps) || gst_caps_is_empty(outcaps)) {
        GST_WARNING_OBJECT(self, "failed to get width from caps");
        return FALSE;
    }
    const GstStructure* in = gst_caps_get_structure(incaps, 0);
    const GstStructure* out = gst_caps_get_structure(outcaps, 0);

    gint in_width = caps_width(in);
    gint out_width = caps_width(out);
    if (in_width == 0 || out_width == 0) {
        GST_WARNING_OBJECT(self, "failed to get width from caps");
        return FALSE;
    }
    gint in_rate = 0;
    gint out_rate = 0;
    if (!gst_structure_get_int(in, "rate", &in_rate) ||
        !gst_structure_get_int(out, "rate", &out_rate)) {
        GST_WARNING_OBJECT(self, "failed to get rate from caps");
        return FALSE;
    }
    gint in_channels = 0;
    gint out_channels = 0;
    gst_structure_get_int(in, "channels", &in_channels);
    gst_structure_get_int(out, "channels", &out_channels);

    gint in_format = width_format(in_width);
    gint out_format = width_format(out_width);
    if (in_format == 0 || out_format == 0) {
        GST_WARNING_OBJECT(self, "wrong width from caps");
        return FALSE;
    }
    /* The buffer arithmetic divides by these; the templates allow no other. */
    if (in_channels < 1 || in_channels > 2 || out_channels < 1 || out_channels > 2 ||
        in_rate < 1000 || out_rate < 1000) {
        GST_WARNING_OBJECT(self, "wrong channels or rate from caps");
        return FALSE;
    }

    self->in_rate = in_rate;
    self->out_rate = out_rate;
    self->in_width = in_width;
    self->out_width = out_width;
    self->in_format = in_format;
    self->out_format = out_format;
    self->in_channels = in_channels;
    self->out_channels = out_channels;
    gst_caps_replace(&self->in_caps, incaps);
    gst_caps_replace(&self->out_caps, outcaps);

    self->direction = in_rate > out_rate   ? DIRECTION_DOWN
                      : in_rate < out_rate ? DIRECTION_UP
                                           : DIRECTION_SAME;
    const gint frame_length = in_rate / 1000 * BLOCK_MS;
    if (self->direction != DIRECTION_SAME &&
        (self->decimator == NULL || self->interpolator == NULL))
        return FALSE; /* not started */
    if (self->direction == DIRECTION_DOWN) {
        const gint index = rate_ratio_index(in_rate * 10 / out_rate);
        if (index == RATIO_NONE) {
            GST_WARNING_OBJECT(self, "wrong rate_factor");
            return FALSE;
        }
        decimator_init(self->decimator, index, frame_length);
    } else if (self->direction == DIRECTION_UP) {
        const gint index = rate_ratio_index(out_rate * 10 / in_rate);
        if (index == RATIO_NONE) {
            GST_WARNING_OBJECT(self, "wrong rate_factor");
            return FALSE;
        }
        interpolator_setup(self->interpolator, index, frame_length);
    }
    return TRUE;
}

static gboolean ruvo_audioconvert_set_caps(GstBaseTransform* trans, GstCaps* incaps,
                                           GstCaps* outcaps) {
    RuvoAudioconvert* self = RUVO_AUDIOCONVERT(trans);
    GST_DEBUG_OBJECT(self, "incaps %p, outcaps %p", (void*)incaps, (void*)outcaps);
    gboolean ret = ruvo_audioconvert_read_and_configure_from_caps(self, incaps, outcaps);
    g_return_val_if_fail(ret, FALSE);
    return TRUE;
}

static gboolean ruvo_audioconvert_transform_size(GstBaseTransform* trans, GstPadDirection direction,
                                                 GstCaps* caps, gsize size, GstCaps* othercaps,
                                                 gsize* othersize) {
    RuvoAudioconvert* self = RUVO_AUDIOCONVERT(trans);
    GstCaps* incaps = direction == GST_PAD_SINK ? caps : othercaps;
    GstCaps* outcaps = direction == GST_PAD_SINK ? othercaps : caps;
    gboolean ret = TRUE;
    if (self->in_caps == NULL || self->out_caps == NULL ||
        !gst_caps_is_equal(incaps, self->in_caps) || !gst_caps_is_equal(outcaps, self->out_caps)) {
        GST_DEBUG_OBJECT(self, "caps are not the set caps, reconfiguring");
        ret = ruvo_audioconvert_read_and_configure_from_caps(self, incaps, outcaps);
    }
    GST_LOG_OBJECT(self, "asked to transform size %d in direction %s", (gint)size,
                   direction == GST_PAD_SINK ? "SINK" : "SRC");
    if (!ret)
        return FALSE;
    /* Input bytes to output bytes whichever side asks, in whole samples. */
    const guint64 frames = size / (gsize)(self->in_width / 8) / (gsize)self->in_channels;
    *othersize = (gsize)gst_util_uint64_scale_int(frames, self->out_rate, self->in_rate) *
                 (gsize)(self->out_width / 8) * (gsize)self->out_channels;
    return TRUE;
}

/* Float to 16 bits: scaled by 32767, truncated toward zero and held at the
 * ends of the range instead of wrapping. */
static inline gint16 float_to_s16(gfloat v) {
    const gfloat s = v * 32767.0f;
    if (isnan(s))
        return 0;
    if (s >= 32767.0f)
        return 32767;
    if (s <= -32768.0f)
        return -32768;
    return (gint16)s;
}

/* Reads `frames` input frames from `first` on into the mono work area. */
static void read_input(RuvoAudioconvert* self, const guint8* data, gsize first, gsize frames) {
    static const gfloat kIntScale = (gfloat)(1.0 / 32767.0);
    gfloat* mono = self->in_work;
    if (self->in_format == SAMPLE_INT16) {
        const gint16* in = (const gint16*)data + first * self->in_channels;
        if (self->in_channels == 2) {
            for (gsize i = 0; i < frames; i++)
                mono[i] = (in[2 * i] * kIntScale + in[2 * i + 1] * kIntScale) * 0.5f;
        } else {
            for (gsize i = 0; i < frames; i++)
                mono[i] = in[i] * kIntScale;
        }
    } else {
        const gfloat* in = (const gfloat*)data + first * self->in_channels;
        if (self->in_channels == 2) {
            for (gsize i = 0; i < frames; i++)
                mono[i] = (in[2 * i] + in[2 * i + 1]) * 0.5f;
        } else {
            memcpy(mono, in, frames * sizeof(gfloat));
        }
    }
}

/* Writes `frames` mono results to the output from frame `first` on. */
static void write_output(RuvoAudioconvert* self, guint8* data, gsize first, gsize frames) {
    const gfloat* mono = self->out_work;
    const gint channels = self->out_channels;
    if (self->out_format == SAMPLE_INT16) {
        gint16* out = (gint16*)data + first * channels;
        for (gsize i = 0; i < frames; i++) {
            const gint16 v = float_to_s16(mono[i]);
            for (gint c = 0; c < channels; c++)
                out[i * channels + c] = v;
        }
    } else {
        gfloat* out = (gfloat*)data + first * channels;
        for (gsize i = 0; i < frames; i++) {
            for (gint c = 0; c < channels; c++)
                out[i * channels + c] = mono[i];
        }
    }
}

static gsize in_frame_bytes(const RuvoAudioconvert* self) {
    return (gsize)(self->in_width / 8) * (gsize)self->in_channels;
}

static gsize out_frame_bytes(const RuvoAudioconvert* self) {
    return (gsize)(self->out_width / 8) * (gsize)self->out_channels;
}

/* Samples of one 5 ms block at a rate. */
static gsize block_frames(gint rate) {
    return (gsize)rate / 1000 * BLOCK_MS;
}

/* Converts a whole number of 5 ms blocks of input into outbuf, which holds
 * their converted length. */
static GstFlowReturn ruvo_audioconvert_transform(GstBaseTransform* trans, GstBuffer* inbuf,
                                                 GstBuffer* outbuf) {
    RuvoAudioconvert* self = RUVO_AUDIOCONVERT(trans);
    if (self->in_caps == NULL || self->out_caps == NULL)
        return GST_FLOW_NOT_NEGOTIATED;

    const gsize in_block = block_frames(self->in_rate);
    const gsize out_block = block_frames(self->out_rate);
    const gsize in_frames = gst_buffer_get_size(inbuf) / in_frame_bytes(self);
    const gsize blocks = in_frames / in_block;
    g_return_val_if_fail(in_frames == blocks * in_block, GST_FLOW_ERROR);
    g_return_val_if_fail(gst_buffer_get_size(outbuf) == blocks * out_block * out_frame_bytes(self),
                         GST_FLOW_ERROR);

    GstMapInfo in;
    GstMapInfo out;
    if (!gst_buffer_map(inbuf, &in, GST_MAP_READ))
        return GST_FLOW_ERROR;
    if (!gst_buffer_map(outbuf, &out, GST_MAP_WRITE)) {
        gst_buffer_unmap(inbuf, &in);
        return GST_FLOW_ERROR;
    }
    const gsize chunk = WORK_SAMPLES / MAX(in_block, out_block);
    for (gsize done = 0; done < blocks;) {
        const gsize n = MIN(blocks - done, chunk);
        read_input(self, in.data, done * in_block, n * in_block);
        for (gsize k = 0; k < n; k++) {
            const gfloat* src = self->in_work + k * in_block;
            gfloat* dst = self->out_work + k * out_block;
            if (self->direction == DIRECTION_DOWN)
                decimator_process(self->decimator, src, dst);
            else if (self->direction == DIRECTION_UP)
                interpolator_process(self->interpolator, src, dst);
            else
                memcpy(dst, src, in_block * sizeof(gfloat));
        }
        write_output(self, out.data, done * out_block, n * out_block);
        done += n;
    }
    gst_buffer_unmap(outbuf, &out);
    gst_buffer_unmap(inbuf, &in);
    return GST_FLOW_OK;
}

/* Times the next `frames` output samples on the output timeline. */
static void ruvo_audioconvert_stamp(RuvoAudioconvert* self, GstBuffer* buf, guint64 frames) {
    const guint64 first = self->out_samples;
    const guint64 end = first + frames;
    if (GST_CLOCK_TIME_IS_VALID(self->base_pts)) {
        const GstClockTime start =
            self->base_pts + gst_util_uint64_scale_int(first, GST_SECOND, self->out_rate);
        GST_BUFFER_PTS(buf) = start;
        GST_BUFFER_DURATION(buf) =
            self->base_pts + gst_util_uint64_scale_int(end, GST_SECOND, self->out_rate) - start;
    } else {
        GST_BUFFER_PTS(buf) = GST_CLOCK_TIME_NONE;
        GST_BUFFER_DURATION(buf) = gst_util_uint64_scale_int(frames, GST_SECOND, self->out_rate);
    }
    GST_BUFFER_DTS(buf) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_OFFSET(buf) = first;
    GST_BUFFER_OFFSET_END(buf) = end;
    if (first == 0)
        GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DISCONT);
    self->out_samples = end;
}

/* Converts `frames` input samples from the adapter, which must be whole
 * blocks, into a new output buffer. */
static GstFlowReturn ruvo_audioconvert_convert_adapter(RuvoAudioconvert* self, gsize frames,
                                                       GstBuffer** outbuf) {
    const gsize blocks = frames / block_frames(self->in_rate);
    GstBuffer* in = gst_adapter_take_buffer(self->adapter, frames * in_frame_bytes(self));
    GstBuffer* out = gst_buffer_new_allocate(
        NULL, blocks * block_frames(self->out_rate) * out_frame_bytes(self), NULL);
    const GstFlowReturn ret = ruvo_audioconvert_transform(GST_BASE_TRANSFORM(self), in, out);
    gst_buffer_unref(in);
    if (ret != GST_FLOW_OK) {
        gst_buffer_unref(out);
        return ret;
    }
    *outbuf = out;
    return GST_FLOW_OK;
}

/* Sends what the adapter holds: padded with silence to whole blocks,
 * converted and cut back to the length it stands for. */
static GstFlowReturn ruvo_audioconvert_drain(RuvoAudioconvert* self) {
    if (self->in_caps == NULL || self->out_caps == NULL) {
        gst_adapter_clear(self->adapter);
        return GST_FLOW_OK;
    }
    const gsize frames = gst_adapter_available(self->adapter) / in_frame_bytes(self);
    if (frames == 0) {
        gst_adapter_clear(self->adapter);
        return GST_FLOW_OK;
    }
    const gsize in_block = block_frames(self->in_rate);
    const gsize padded = (frames + in_block - 1) / in_block * in_block;
    /* The whole frames, then silence up to the block's end. */
    GstBuffer* rest = gst_adapter_take_buffer(self->adapter, frames * in_frame_bytes(self));
    gst_adapter_clear(self->adapter);
    gst_adapter_push(self->adapter, rest);
    if (padded > frames) {
        GstBuffer* silence =
            gst_buffer_new_allocate(NULL, (padded - frames) * in_frame_bytes(self), NULL);
        gst_buffer_memset(silence, 0, 0, gst_buffer_get_size(silence));
        gst_adapter_push(self->adapter, silence);
    }

    GstBuffer* out = NULL;
    const GstFlowReturn ret = ruvo_audioconvert_convert_adapter(self, padded, &out);
    if (ret != GST_FLOW_OK)
        return ret;
    const guint64 own = gst_util_uint64_scale_int(frames, self->out_rate, self->in_rate);
    gst_buffer_resize(out, 0, (gssize)(own * out_frame_bytes(self)));
    if (own == 0) {
        gst_buffer_unref(out);
        return GST_FLOW_OK;
    }
    ruvo_audioconvert_stamp(self, out, own);
    GST_LOG_OBJECT(self, "drained %" G_GSIZE_FORMAT " samples", frames);
    return gst_pad_push(GST_BASE_TRANSFORM_SRC_PAD(self), out);
}

/* Whether the buffer's timestamp is off the time that the input since the
 * last restart reaches by more than the tolerance. Buffers without a
 * timestamp, and streams that began without one, are taken as they come. */
static gboolean ruvo_audioconvert_is_gap(const RuvoAudioconvert* self, GstBuffer* input) {
    if (self->resync || !GST_CLOCK_TIME_IS_VALID(self->base_pts) || !GST_BUFFER_PTS_IS_VALID(input))
        return FALSE;
    const GstClockTime expected =
        self->base_pts + gst_util_uint64_scale_int(self->in_samples, GST_SECOND, self->in_rate);
    const GstClockTime pts = GST_BUFFER_PTS(input);
    const GstClockTime off = pts > expected ? pts - expected : expected - pts;
    if (off <= RESYNC_TOLERANCE)
        return FALSE;
    GST_DEBUG_OBJECT(self,
                     "input at %" GST_TIME_FORMAT " where %" GST_TIME_FORMAT " was due: restarting",
                     GST_TIME_ARGS(pts), GST_TIME_ARGS(expected));
    return TRUE;
}

/* The base class's discontinuity argument stays set until an output buffer
 * leaves, which a buffer shorter than a block does not produce; the input's
 * own flag and its timestamp say whether this buffer breaks the stream. */
static GstFlowReturn ruvo_audioconvert_submit_input_buffer(GstBaseTransform* trans,
                                                           gboolean is_discont, GstBuffer* input) {
    RuvoAudioconvert* self = RUVO_AUDIOCONVERT(trans);
    if (gst_base_transform_is_passthrough(trans))
        return GST_BASE_TRANSFORM_CLASS(ruvo_audioconvert_parent_class)
            ->submit_input_buffer(trans, is_discont, input);
    GstFlowReturn ret = GST_FLOW_OK;
    if (self->in_caps != NULL &&
        (GST_BUFFER_IS_DISCONT(input) || ruvo_audioconvert_is_gap(self, input))) {
        ret = ruvo_audioconvert_drain(self);
        self->resync = TRUE;
    }
    if (self->resync && gst_adapter_available(self->adapter) == 0) {
        self->base_pts = GST_BUFFER_PTS(input);
        self->in_samples = 0;
        self->out_samples = 0;
        self->resync = FALSE;
    }
    if (self->in_caps != NULL)
        self->in_samples += gst_buffer_get_size(input) / in_frame_bytes(self);
    gst_adapter_push(self->adapter, input);
    return ret;
}

static GstFlowReturn ruvo_audioconvert_generate_output(GstBaseTransform* trans,
                                                       GstBuffer** outbuf) {
    RuvoAudioconvert* self = RUVO_AUDIOCONVERT(trans);
    if (gst_base_transform_is_passthrough(trans))
        return GST_BASE_TRANSFORM_CLASS(ruvo_audioconvert_parent_class)
            ->generate_output(trans, outbuf);
    *outbuf = NULL;
    if (self->in_caps == NULL || self->out_caps == NULL) {
        gst_adapter_clear(self->adapter);
        return GST_FLOW_NOT_NEGOTIATED;
    }
    const gsize in_block = block_frames(self->in_rate);
    const gsize frames =
        gst_adapter_available(self->adapter) / in_frame_bytes(self) / in_block * in_block;
    if (frames == 0)
        return GST_FLOW_OK;
    GstBuffer* out = NULL;
    const GstFlowReturn ret = ruvo_audioconvert_convert_adapter(self, frames, &out);
    if (ret != GST_FLOW_OK)
        return ret;
    ruvo_audioconvert_stamp(self, out, frames / in_block * block_frames(self->out_rate));
    *outbuf = out;
    return GST_FLOW_OK;
}

/* The carried rest goes out ahead of the end of the stream, a gap and new
 * caps (converted as the caps it came with); a flush drops it and clears
 * the filters' history. */
static gboolean ruvo_audioconvert_sink_event(GstBaseTransform* trans, GstEvent* event) {
    RuvoAudioconvert* self = RUVO_AUDIOCONVERT(trans);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_EOS:
    case GST_EVENT_GAP:
    case GST_EVENT_CAPS:
    case GST_EVENT_SEGMENT:
        ruvo_audioconvert_drain(self);
        self->resync = TRUE;
        break;
    case GST_EVENT_FLUSH_STOP:
        gst_adapter_clear(self->adapter);
        self->resync = TRUE;
        if (self->in_caps != NULL && self->out_caps != NULL) {
            GstCaps* in = gst_caps_ref(self->in_caps);
            GstCaps* out = gst_caps_ref(self->out_caps);
            ruvo_audioconvert_read_and_configure_from_caps(self, in, out);
            gst_caps_unref(in);
            gst_caps_unref(out);
        }
        break;
    default:
        break;
    }
    return GST_BASE_TRANSFORM_CLASS(ruvo_audioconvert_parent_class)->sink_event(trans, event);
}

static void ruvo_audioconvert_finalize(GObject* object) {
    /* What a failed start left behind. */
    ruvo_audioconvert_stop(GST_BASE_TRANSFORM(object));
    g_clear_object(&RUVO_AUDIOCONVERT(object)->adapter);
    G_OBJECT_CLASS(ruvo_audioconvert_parent_class)->finalize(object);
}

static void ruvo_audioconvert_class_init(RuvoAudioconvertClass* klass) {
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* trans_class = GST_BASE_TRANSFORM_CLASS(klass);

    gobject_class->finalize = ruvo_audioconvert_finalize;

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(
        element_class, "HARNVIK TELECOM Audio Converter and Resampler", "Processing/Audio",
        "Converting and Resampling to and from 48, 16 and 8 KHz, int and float",
        "HARNVIK Telecom audio team <audio@harnvik.invalid>");

    trans_class->start = GST_DEBUG_FUNCPTR(ruvo_audioconvert_start);
    trans_class->stop = GST_DEBUG_FUNCPTR(ruvo_audioconvert_stop);
    trans_class->transform_caps = GST_DEBUG_FUNCPTR(ruvo_audioconvert_transform_caps);
    trans_class->fixate_caps = GST_DEBUG_FUNCPTR(ruvo_audioconvert_fixate_caps);
    trans_class->set_caps = GST_DEBUG_FUNCPTR(ruvo_audioconvert_set_caps);
    trans_class->transform_size = GST_DEBUG_FUNCPTR(ruvo_audioconvert_transform_size);
    trans_class->transform = GST_DEBUG_FUNCPTR(ruvo_audioconvert_transform);
    trans_class->submit_input_buffer = GST_DEBUG_FUNCPTR(ruvo_audioconvert_submit_input_buffer);
    trans_class->generate_output = GST_DEBUG_FUNCPTR(ruvo_audioconvert_generate_output);
    trans_class->sink_event = GST_DEBUG_FUNCPTR(ruvo_audioconvert_sink_event);
    trans_class->passthrough_on_same_caps = TRUE;
}

static void ruvo_audioconvert_init(RuvoAudioconvert* self) {
    self->adapter = gst_adapter_new();
    self->resync = TRUE;
    self->base_pts = GST_CLOCK_TIME_NONE;
}
