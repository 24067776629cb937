/* duplexaudiosink: a loudspeaker of a pipeline; the duplex controller mixes
 * the segments of every duplex sink for the engine's playout. */
#ifndef GST_DUPLEX_AUDIO_SINK_H
#define GST_DUPLEX_AUDIO_SINK_H

#include <gst/audio/gstaudiobasesink.h>

G_BEGIN_DECLS

#define GST_TYPE_DUPLEX_AUDIO_SINK (gst_duplex_audio_sink_get_type())
G_DECLARE_FINAL_TYPE(GstDuplexAudioSink, gst_duplex_audio_sink, GST, DUPLEX_AUDIO_SINK,
                     GstAudioBaseSink)

/* What the controller's settings refresh reads; the names are copies
 * (g_free). */
typedef struct {
    gchar* device_name;
    gchar* converse_device_name;
    gboolean use_test_device;
    gfloat x, y, z;
} GstDuplexAudioSinkConfig;

void gst_duplex_audio_sink_read_config(GstDuplexAudioSink* sink, GstDuplexAudioSinkConfig* config);
/* Stores the speaker delay (ms) and moves the render delay to it when it
 * differs by more than 10 ms from the one applied last. */
void gst_duplex_audio_sink_set_speaker_delay(GstDuplexAudioSink* sink, gfloat delay);

G_END_DECLS

#endif
