/* Loudspeaker limiter: delays the far-end signal by 240 samples and applies
 * a smoothed gain computed from the samples ahead, so peaks are caught
 * before they are played; the threshold drops when the echo path is strong. */
#ifndef RUVO_AEC_LSLIMITER_H
#define RUVO_AEC_LSLIMITER_H

#ifdef __cplusplus
extern "C" {
#endif

#define LSLIMITER_LOOKAHEAD 240
#define LSLIMITER_MAX_CHANNELS 8

typedef struct Lslimiter Lslimiter;

Lslimiter* lslimiter_create(void);
void lslimiter_init(Lslimiter* lim);
/* One frame of 480 samples per channel. in[c] and out[c] may be the same
 * buffer; delay[c] is the caller's 240-float look-ahead buffer (zeroed
 * before the first frame). echo_gain: the canceller's echo-path gain of the
 * previous frame. scratch: 480 floats, or NULL for the limiter's own. With
 * channels outside 1..8 nothing is written. */
void lslimiter_process(Lslimiter* lim, const float* const* in, float* const* out,
                       float* const* delay, int channels, float echo_gain, float* scratch);
/* The level above which the gain starts to fall, for an echo gain. */
float lslimiter_threshold(const Lslimiter* lim, float echo_gain);
/* The smoothed gain after the last sample processed. */
float lslimiter_gain(const Lslimiter* lim);
void lslimiter_free(Lslimiter* lim);

#ifdef __cplusplus
}
#endif

#endif
