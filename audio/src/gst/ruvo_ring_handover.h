/* The segments of an audio ring buffer change hands between the thread
 * that serves the device (the duplex controller's) and the streaming thread
 * through the ring's counters, atomics of GStreamer's audio library that
 * ThreadSanitizer does not see. Under it, each side tells the hand-over:
 * a side takes the ring before it touches a segment it found, and gives it
 * back after it is done with the segments it touched, before it moves the
 * ring on; what one side wrote before giving comes before what the other
 * reads after taking. A segment touched after the ring moved on is a race
 * the sanitizer reports. Without the sanitizer these are empty. */
#ifndef RUVO_RING_HANDOVER_H
#define RUVO_RING_HANDOVER_H

#include <gst/audio/audio.h>

/* The key under which a ring's memory and its empty segment name the
 * thread whose copies out of them by the audio library are out of view
 * (GLib's data set of the memory, which the programs' wrapper under the
 * sanitizer looks up). */
#define RUVO_RING_UNCHECKED_READER "ruvo-ring-unchecked-reader"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
/* The ring's memory stands for its segments: the programs' wrapper under
 * the sanitizer takes and gives it too around the audio library's own
 * copies out of a ring's memory, since the library waits for a filled
 * segment inside its read, after a take before it. */
static inline void ruvo_ring_take(GstAudioRingBuffer* rb) {
    if (rb != NULL && rb->memory != NULL)
        __tsan_acquire(rb->memory);
}
static inline void ruvo_ring_give(GstAudioRingBuffer* rb) {
    if (rb != NULL && rb->memory != NULL)
        __tsan_release(rb->memory);
}
/* GStreamer's copies out of a capture ring on the streaming thread, which
 * by the ring's design may copy a segment the device's thread overwrites
 * when the reader lags a whole ring behind, are kept out of view: from
 * begin to end, the wrapper leaves the audio library's copies out of this
 * ring's memory on this thread unchecked, and those of the ring's empty
 * segment (a reader more than a ring behind gets silence), which write
 * GStreamer's buffer as the others do. Everything else this thread does
 * meanwhile (our ring buffer's start, which the base class may call from
 * there, among it) is checked. */
static inline void ruvo_ring_unchecked_begin(GstAudioRingBuffer* rb) {
    if (rb == NULL)
        return;
    if (rb->memory != NULL)
        g_dataset_set_data(rb->memory, RUVO_RING_UNCHECKED_READER, g_thread_self());
    if (rb->empty_seg != NULL)
        g_dataset_set_data(rb->empty_seg, RUVO_RING_UNCHECKED_READER, g_thread_self());
}
static inline void ruvo_ring_unchecked_end(GstAudioRingBuffer* rb) {
    if (rb == NULL)
        return;
    if (rb->memory != NULL)
        g_dataset_remove_data(rb->memory, RUVO_RING_UNCHECKED_READER);
    if (rb->empty_seg != NULL)
        g_dataset_remove_data(rb->empty_seg, RUVO_RING_UNCHECKED_READER);
}
#else
static inline void ruvo_ring_take(GstAudioRingBuffer* rb) {
    (void)rb;
}
static inline void ruvo_ring_give(GstAudioRingBuffer* rb) {
    (void)rb;
}
static inline void ruvo_ring_unchecked_begin(GstAudioRingBuffer* rb) {
    (void)rb;
}
static inline void ruvo_ring_unchecked_end(GstAudioRingBuffer* rb) {
    (void)rb;
}
#endif

#endif
