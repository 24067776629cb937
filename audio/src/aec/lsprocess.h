/* Loudspeaker side of the echo canceller: per loudspeaker channel the
 * analysis bank of the reference, its exchange history and the spectral
 * delay line the echo compensator's filters run on. */
#ifndef RUVO_AEC_LSPROCESS_H
#define RUVO_AEC_LSPROCESS_H

#include "exchndl.h"
#include "filterbank.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LSPROCESS_MAX_CHANNELS 2

typedef struct lsprocess lsprocess;

/* channels: 1 or 2. NULL (with the reason logged) when out of range or
 * when an allocation fails. */
lsprocess* lsprocess_create(int channels);
/* Gain 1.0, every channel's bank and history initialised, inputs cleared,
 * delay lines zeroed. */
void lsprocess_init(lsprocess* ls);
/* This frame's loudspeaker input: channel c's 480 samples at frame + 480c.
 * The samples are copied; the caller's buffer is left unchanged. */
void lsprocess_set_input(lsprocess* ls, const float* frame);
/* The loudspeaker level the reference is divided by (the engine sets 1.0). */
void lsprocess_set_gain(lsprocess* ls, float gain);
float lsprocess_gain(const lsprocess* ls);
/* Analyses every channel's input with this frame's window and divides the
 * spectrum by the gain (by 1 when the gain is at or below 1e-7). */
void lsprocess_analyse(lsprocess* ls, const float* window);

int lsprocess_channels(const lsprocess* ls);
/* Channel c's spectrum of this frame (768 floats, modifiable in place). */
float* lsprocess_spectrum(lsprocess* ls, int c);
/* Channel c's exchange history. */
lsexchndl* lsprocess_exchange(lsprocess* ls, int c);
/* The delay lines, one per channel (LSPROCESS_MAX_CHANNELS entries; unused
 * ones NULL), for the echo compensator. */
float* const* lsprocess_delay_lines(lsprocess* ls);

void lsprocess_free(lsprocess* ls);

#ifdef __cplusplus
}
#endif

#endif
