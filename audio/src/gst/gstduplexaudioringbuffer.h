/* DuplexAudioRingBuffer: the ring buffer of a duplex source or sink, served
 * by the duplex controller instead of a sound device. Its direction follows
 * from its element's pads, read once when the element creates it (the
 * element's lock may be held by its base class when the ring buffer starts). */
#ifndef GST_DUPLEX_AUDIO_RINGBUFFER_H
#define GST_DUPLEX_AUDIO_RINGBUFFER_H

#include "gstduplexaudioctrl.h"

#include <gst/audio/audio.h>

G_BEGIN_DECLS

#define DUPLEX_TYPE_AUDIO_RINGBUFFER (duplex_audio_ringbuffer_get_type())
#define DUPLEX_AUDIO_RINGBUFFER(obj)                                                               \
    (G_TYPE_CHECK_INSTANCE_CAST((obj), DUPLEX_TYPE_AUDIO_RINGBUFFER, DuplexAudioRingBuffer))

struct _DuplexAudioRingBuffer {
    GstAudioRingBuffer parent;

    GstDuplexAudioCtrl* ctrl; /* own reference */
    gint direction;           /* fixed: 1 playout, 0 capture, -1 neither */
    gint started;             /* atomic: between start and stop */
    gint aligned;             /* atomic: aligned with the controller's cycles */
    gint registered;          /* with the object lock: in a controller array */
    gfloat x, y, z;           /* with the object lock: the sink's position */
};

typedef struct {
    GstAudioRingBufferClass parent_class;
} DuplexAudioRingBufferClass;

GType duplex_audio_ringbuffer_get_type(void);

/* A ring buffer for `element`, which must not be locked. */
DuplexAudioRingBuffer* duplex_audio_ringbuffer_new(GstDuplexAudioCtrl* ctrl, GstElement* element);

/* TRUE for a playout ring buffer (element with one sink pad). */
gboolean duplex_audio_ringbuffer_is_sink(DuplexAudioRingBuffer* rb);

/* Aligns the ring buffer with the controller's cycle timeline: a sink
 * advances to the cycle count and calibrates its element's clock to the
 * start time; a source sets its element's timestamp offset. */
void duplex_audio_ringbuffer_align(DuplexAudioRingBuffer* rb);

/* The same on the duplex thread: FALSE, and nothing changed, while a
 * source's object lock is taken (a thread that waits for the duplex thread
 * may hold it). */
gboolean duplex_audio_ringbuffer_try_align(DuplexAudioRingBuffer* rb);

G_END_DECLS

#endif
