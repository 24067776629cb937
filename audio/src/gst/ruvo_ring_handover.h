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

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
void __tsan_ignore_thread_begin(void);
void __tsan_ignore_thread_end(void);
/* The ring's memory stands for its segments: the programs' wrapper under
 * the sanitizer takes and gives it too around the audio library's own
 * copies to and from a block our code allocated, since the library waits
 * for a free segment inside its commit, after a take before it. */
static inline void ruvo_ring_take(GstAudioRingBuffer* rb) {
    if (rb != NULL && rb->memory != NULL)
        __tsan_acquire(rb->memory);
}
static inline void ruvo_ring_give(GstAudioRingBuffer* rb) {
    if (rb != NULL && rb->memory != NULL)
        __tsan_release(rb->memory);
}
/* GStreamer's reads of a capture ring on the streaming thread, which by
 * the ring's design may copy a segment the device's thread overwrites when
 * the reader lags a whole ring behind, are kept out of view. */
static inline void ruvo_ring_unchecked_begin(void) {
    __tsan_ignore_thread_begin();
}
static inline void ruvo_ring_unchecked_end(void) {
    __tsan_ignore_thread_end();
}
#else
static inline void ruvo_ring_take(GstAudioRingBuffer* rb) {
    (void)rb;
}
static inline void ruvo_ring_give(GstAudioRingBuffer* rb) {
    (void)rb;
}
static inline void ruvo_ring_unchecked_begin(void) {}
static inline void ruvo_ring_unchecked_end(void) {}
#endif

#endif
