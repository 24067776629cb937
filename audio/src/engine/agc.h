/* Automatic gain control (microphone variant) and the level meter with DC
 * removal used on the canceller's inputs. */
#ifndef RUVO_AGC_H
#define RUVO_AGC_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AGC_STEP_COUNT 8

enum { AGC_VARIANT_MIC = 1, AGC_VARIANT_NETWORK = 2 };

typedef struct AgcState {
    int enabled;                     /* 0 forces a gain of 1.0 */
    float fast_level;                /* envelope of the input level */
    float speech_level;              /* slowly adapted speech level */
    float noise_level;               /* noise-floor estimate */
    float agc_gain;                  /* last computed gain */
    int flag;                        /* set at initialisation, not read */
    int hold;                        /* frames left in the hold period after noise */
    float steps[AGC_STEP_COUNT + 1]; /* adaptation step by level ratio; the
                                        ninth (0) for a ratio of exactly 1 */
    bool stats_enabled;              /* never enabled */
} AgcState;

void agc_init(AgcState* st);

/* Variant 1 runs the microphone AGC on levels[0] (with 2 channels the mean
 * of levels[0] and levels[1]) and multiplies *gain_io by the gain; other
 * variants (the network-stream one is not provided) do nothing. */
void agc_process(AgcState* st, int channels, const float* levels, float* gain_io, int variant,
                 int debug);

typedef struct LevelDcState {
    float fast;
    float slow;
    float spare;
    float dc[2];
    float dc_prev[2];
    bool dc_remove;
    int frame;
    float inv_frame;
} LevelDcState;

/* Zeroes the levels and DC estimates and switches DC removal on. */
void level_dc_init(LevelDcState* st, int frame);

/* Measures the block's level per channel (mean |sample| into levels_out)
 * and, with DC removal on and a channel not yet processed, subtracts a ramp
 * from the previous to the current DC estimate in place and updates the
 * estimate; marks every processed_flags entry. Planar data keeps channel 1
 * at data + frame; otherwise channel 1 is second_channel. Channel counts
 * outside 1..2 are reported on standard output and treated as 1. */
void findLevelAndDcRemove(LevelDcState* st, int channels, float* levels_out, int* processed_flags,
                          float* data, bool planar, float* second_channel);

#ifdef __cplusplus
}
#endif

#endif
