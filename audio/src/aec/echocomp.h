/* Echo compensator: per-bin adaptive and fixed filters across frames that
 * estimate the loudspeaker echo in the microphone spectrum. */
#ifndef RUVO_AEC_ECHOCOMP_H
#define RUVO_AEC_ECHOCOMP_H

#include "aec_frame.h"
#include "delayest.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The compensator works on spectrum bins 1..AEC_PROCESSED_BINS (its bin b
 * is spectrum bin b + 1), each with its own filter across frames. */

/* Complex slots of all bins' filters (t + 1 per bin, bins one after another). */
#define ECHOCOMP_SLOTS 7104
/* Floats allocated per filter buffer and per loudspeaker delay line. */
#define ECHOCOMP_BUFFER_FLOATS 14720
/* Longest filter (bins 0..7) in taps. */
#define ECHOCOMP_MAX_TAPS 34

typedef struct echocomp echocomp;

/* channels: loudspeaker channels, 1 or 2. NULL (with the reason logged)
 * when an allocation fails. */
echocomp* echocomp_create(int channels);

/* Initial state; delay_lines holds one ECHOCOMP_BUFFER_FLOATS delay line per
 * channel (owned by the loudspeaker side, zeroed there). */
void echocomp_init(echocomp* ec, float* const* delay_lines);

/* One frame, one loudspeaker channel. l0: the (delayed) loudspeaker spectrum,
 * 768 floats; x: the microphone spectrum from bin 1; y: the echo estimate
 * from bin 1 (640 floats written); xgain: the exchange gain of the previous
 * frame. */
void echocomp_process(echocomp* ec, const float* l0, float* y, const float* x, float xgain);

/* One frame, two loudspeaker channels (l0, l1 full spectra). */
void echocomp_process_stereo(echocomp* ec, const float* l0, const float* l1, float* y,
                             const float* x, float xgain);

/* Realigns the channel-0 filters and delay line after the applied delay
 * moved; change = old delay - new delay in frames. */
void echocomp_shift_delay(echocomp* ec, const delayEstimation* de, int change);

/* Smoothed echo-path gain from the largest adaptive coefficient, for the
 * loudspeaker limiter. */
float echocomp_echo_gain(echocomp* ec, float scale, float ls_gain);

void echocomp_free(echocomp* ec);

#ifdef __cplusplus
}
#endif

#endif
