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

/* For the duplex thread, which a thread holding the source's object lock
 * may wait for: FALSE, and nothing read, while that lock is taken. */
gboolean gst_duplex_audio_src_try_read_config(GstDuplexAudioSrc* src,
                                              GstDuplexAudioSrcConfig* config);
/* The engine's capture delay estimate (ms), from the duplex thread: FALSE,
 * and nothing stored, while the source's object lock is taken. */
gboolean gst_duplex_audio_src_try_set_mic_delay(GstDuplexAudioSrc* src, gfloat delay);
/* Adds the given clock time less the element's base time to the timestamps
 * of the buffers the source pushes from now on. The duplex thread tries:
 * FALSE, and nothing set, while the source's object lock is taken. */
void gst_duplex_audio_src_set_ts_offset(GstDuplexAudioSrc* src, GstClockTime time);
gboolean gst_duplex_audio_src_try_set_ts_offset(GstDuplexAudioSrc* src, GstClockTime time);

G_END_DECLS

#endif
