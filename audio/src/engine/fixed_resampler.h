/* 48000 <-> 44100 Hz polyphase resampling of 10 ms blocks. */
#ifndef RUVO_FIXED_RESAMPLER_H
#define RUVO_FIXED_RESAMPLER_H

#ifdef __cplusplus
extern "C" {
#endif

#define FIXED_RESAMPLER_HISTORY 70

typedef struct FixedResampler FixedResampler;

/* Allocates the state and one history per channel. Only one channel and the
 * rates 44100 and 48000 are supported; other values are reported on
 * standard error (the state is still returned). NULL when the allocation
 * fails ("Could not allocate resample struct\n"). */
FixedResampler* fixed_resampler_create(int channels, int in_rate, int out_rate);
void fixed_resampler_reset(FixedResampler* st);
void fixed_resampler_free(FixedResampler* st);

/* One 10 ms block per channel: 480 in -> 441 out, or 441 in -> 480 out.
 * Returns the number of samples written per channel (0 when the rate pair
 * or the channel count is not supported, after a message on standard
 * error). */
int fixed_resampler_process(FixedResampler* st, const float* const* in, float* const* out,
                            int channels);

#ifdef __cplusplus
}
#endif

#endif
