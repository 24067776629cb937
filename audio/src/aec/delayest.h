/* Bulk echo delay estimation in whole frames, with the loudspeaker spectrum
 * history the echo compensator draws on when the applied delay moves. */
#ifndef RUVO_AEC_DELAYEST_H
#define RUVO_AEC_DELAYEST_H

#include "aec_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Loudspeaker spectra kept, and so the largest delay in frames + 1. */
#define DELAYEST_HISTORY 50

typedef struct delayEstimation delayEstimation;

delayEstimation* delayEstimation_create(void);
void delayEstimation_init(delayEstimation* d);
void delayEstimation_free(delayEstimation* d);

/* Delay to apply until a lag has been measured: milliseconds * 0.1 frames
 * (the engine's microphone plus speaker delay). */
void delayEstimation_set_default(delayEstimation* d, float milliseconds);

/* One frame. x: microphone spectrum; l0: channel-0 loudspeaker spectrum,
 * replaced in place by the spectrum of h frames ago (h = the applied
 * delay after this frame). Returns the change of h as old h - new h
 * (0 when unchanged); the echo compensator realigns its filters with it. */
int delayEstimation_process(delayEstimation* d, const float* x, float* l0);

/* History access for the echo compensator after a change of h; p is the
 * history position after this frame's advance, h the applied delay.
 * fetch: copies slot (p - h - a - 1 + b) mod 50 (768 floats).
 * fetch_bin: copies bin `bin` (one complex value, 2 floats) of slot
 * (p - h - a - b - c - 2) mod 50. Slots are always taken modulo 50 into
 * 0..49, negative operands included. */
void delayEstimation_fetch(const delayEstimation* d, float* dst, int a, int b);
void delayEstimation_fetch_bin(const delayEstimation* d, float* dst, int a, int b, int bin, int c);

/* The applied delay h (0..49) and the last accepted lag (0 = none yet). */
int delayEstimation_applied_delay(const delayEstimation* d);
int delayEstimation_current_lag(const delayEstimation* d);

/* Building blocks of the decision, exposed for tests.
 * peak_is_unique: the uniqueness test of a correlation peak at lag f over
 * the 50 lag magnitudes m. */
int delayEstimation_peak_is_unique(const float* m, int f);
/* The decision on one frame's 50 lag magnitudes m and the smoothed
 * loudspeaker power: candidate, confirmation, hysteresis, default delay.
 * Updates h and returns old h - new h (delayEstimation_process calls it). */
int delayEstimation_decide(delayEstimation* d, const float* m, float ls_power);
/* The applied delay after accepting lag f with applied delay h and the
 * given margin (hysteresis). */
int delayEstimation_follow(int f, int h, int margin);

#ifdef __cplusplus
}
#endif

#endif
