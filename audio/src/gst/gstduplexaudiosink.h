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

/* For the duplex thread, which a thread holding the sink's object lock may
 * wait for: FALSE, and nothing read, while that lock is taken. */
gboolean gst_duplex_audio_sink_try_read_config(GstDuplexAudioSink* sink,
                                               GstDuplexAudioSinkConfig* config);
/* Stores the speaker delay (ms) and moves the render delay to it when it
 * differs by more than 10 ms from the one applied last. */
void gst_duplex_audio_sink_set_speaker_delay(GstDuplexAudioSink* sink, gfloat delay);
/* The same for the duplex thread: FALSE, and nothing stored, while the
 * sink's object lock is taken. The render delay then moves when the sink
 * next renders or waits for the end of the stream, on its streaming thread:
 * the base class takes the sink's lock to move it. */
gboolean gst_duplex_audio_sink_try_copy_speaker_delay(GstDuplexAudioSink* sink, gfloat delay);

G_END_DECLS

#endif
