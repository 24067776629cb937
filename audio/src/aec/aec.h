/* The echo canceller: high-pass, analysis, delay estimation, echo
 * compensation, exchange handling, noise reduction with residual-echo
 * suppression and comfort noise, the full-band residue path and synthesis,
 * one 480-sample frame at a time. The loudspeaker side (lsprocess) is a
 * separate object the caller owns and passes every frame.
 *
 * Per frame: limiter on the loudspeaker frame, lsprocess_set_gain,
 * lsprocess_set_input, aec_set_default_delay, aec_begin_frame, aec_process,
 * aec_echo_gain (fed to the next limiter call). The output lags the
 * microphone by the bank delay, 1056 samples. */
#ifndef RUVO_AEC_AEC_H
#define RUVO_AEC_AEC_H

#include "lsprocess.h"
#include "noisereduction.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aec aec;
typedef struct shell shell;

/* channels: loudspeaker channels, 1 or 2. NULL when out of range or when
 * any module cannot be created (each logs its reason at AUDIO_LOG_FAILURE). */
aec* aec_create(int channels);
/* Initialises every module; ls must have been created with the same number
 * of channels and initialised. */
void aec_init(aec* a, lsprocess* ls);
/* Default echo delay until one is measured: the engine's microphone plus
 * speaker delay in milliseconds. */
void aec_set_default_delay(aec* a, float milliseconds);
void aec_begin_frame(aec* a);
/* One frame: mic is read only, out receives 480 samples. ls must hold this
 * frame's loudspeaker input. */
void aec_process(aec* a, lsprocess* ls, const float* mic, float* out);
/* The echo compensator's smoothed echo-path gain, for the limiter. */
float aec_echo_gain(aec* a, lsprocess* ls);
/* The residue-path gain H of the last frame. */
float aec_residue_gain(const aec* a);
void aec_free(aec* a);

/* The full-band residue path: the high-passed microphone delayed by the
 * bank delay, added back with the gain H that the output spectrum has the
 * in-band microphone reduced by. */
shell* shell_create(void);
void shell_init(shell* s, int channels);
void shell_write(shell* s, const float* frame);
/* Decision and ramp; returns H. */
float shell_update_gain(shell* s, const noisereduction* nr, lsprocess* ls);
void shell_add(shell* s, float* out);
void shell_free(shell* s);

#ifdef __cplusplus
}
#endif

#endif
