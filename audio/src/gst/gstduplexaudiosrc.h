/* duplexaudiosrc: the microphone of a pipeline, fed by the duplex
 * controller with the engine's processed capture signal. */
#ifndef GST_DUPLEX_AUDIO_SRC_H
#define GST_DUPLEX_AUDIO_SRC_H

#include <gst/audio/gstaudiobasesrc.h>

G_BEGIN_DECLS

#define GST_TYPE_DUPLEX_AUDIO_SRC (gst_duplex_audio_src_get_type())
G_DECLARE_FINAL_TYPE(GstDuplexAudioSrc, gst_duplex_audio_src, GST, DUPLEX_AUDIO_SRC,
                     GstAudioBaseSrc)

/* What the controller's settings refresh reads; the names are copies
 * (g_free). */
typedef struct {
    gchar* device_name;
    gchar* converse_device_name;
    gboolean use_test_device;
    gboolean enable_aec, enable_agc, enable_acc;
} GstDuplexAudioSrcConfig;

void gst_duplex_audio_src_read_config(GstDuplexAudioSrc* src, GstDuplexAudioSrcConfig* config);
/* The engine's capture delay estimate (ms). */
void gst_duplex_audio_src_set_mic_delay(GstDuplexAudioSrc* src, gfloat delay);
/* Added to the timestamps of the buffers the source pushes from now on. */
void gst_duplex_audio_src_set_ts_offset(GstDuplexAudioSrc* src, gint64 offset);

G_END_DECLS

#endif
