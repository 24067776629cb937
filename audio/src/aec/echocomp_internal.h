/* Echo compensator state and building blocks, shared by its source files,
 * its tests and its benchmark. Not for other modules. */
#ifndef RUVO_AEC_ECHOCOMP_INTERNAL_H
#define RUVO_AEC_ECHOCOMP_INTERNAL_H

#include "echocomp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ECHOCOMP_MAX_CHANNELS 2
#define ECHOCOMP_MAX_BANDS 15
#define ECHOCOMP_PROFILE_LEN 10
/* Taps whose magnitudes the tail estimator accumulates (35 = longest + 1). */
#define ECHOCOMP_POWER_TAPS 35

/* Band decision codes. */
enum {
    ECHOCOMP_KEEP = 0,           /* no copy */
    ECHOCOMP_ADAPT_TO_FIXED = 1, /* adaptive filter copied into the fixed one */
    ECHOCOMP_FIXED_TO_ADAPT = -1,
    ECHOCOMP_RESET = -3 /* diverging adaptive filter cleared */
};

/* Step-size profile over the taps and the echo-tail decay estimator. */
typedef struct decay_attack {
    float prof_a[ECHOCOMP_MAX_CHANNELS][ECHOCOMP_PROFILE_LEN]; /* re-estimated bins */
    float prof_b[ECHOCOMP_MAX_CHANNELS][ECHOCOMP_PROFILE_LEN]; /* the others */
    int n_a[ECHOCOMP_MAX_CHANNELS];
    int n_b[ECHOCOMP_MAX_CHANNELS];
    float sum_a[ECHOCOMP_MAX_CHANNELS];         /* sum of prof_a over n_a entries */
    float* gain[ECHOCOMP_MAX_CHANNELS];         /* decay_attack_gain, 320 each */
    float* filter_power[ECHOCOMP_MAX_CHANNELS]; /* 35 each */
    float decay[AEC_PROCESSED_BINS];
    float decay0[AEC_PROCESSED_BINS];
    float s_early, s_late;
    short est_bin;       /* -1: finalize the cycle */
    unsigned char phase; /* 0 accumulate, 1 compute */
    int est_end;
} decay_attack;

struct echocomp {
    /* per band */
    float mix[ECHOCOMP_MAX_BANDS];   /* weight of the fixed estimate */
    float lev_x[ECHOCOMP_MAX_BANDS]; /* microphone level */
    float lev_f[ECHOCOMP_MAX_BANDS]; /* fixed-error level */
    float lev_a[ECHOCOMP_MAX_BANDS]; /* adaptive-error level */
    int decision[ECHOCOMP_MAX_BANDS];

    /* per bin; complex values interleaved (re, im) */
    short taps[AEC_PROCESSED_BINS];
    int offset[AEC_PROCESSED_BINS];  /* first complex slot of the bin */
    float delta[AEC_PROCESSED_BINS]; /* regularisation */
    float p0[AEC_PROCESSED_BINS], p1[AEC_PROCESSED_BINS];
    float cross[2 * AEC_PROCESSED_BINS];      /* lag-one correlation C */
    float corr[2 * AEC_PROCESSED_BINS];       /* output correction E */
    float pend[2 * AEC_PROCESSED_BINS];       /* pending adaptive update Z */
    float pend_fixed[2 * AEC_PROCESSED_BINS]; /* pending fixed correction W */
    float err_re[AEC_PROCESSED_BINS], err_im[AEC_PROCESSED_BINS];

    float mu;
    float delta_min, delta_max;
    float stereo_reg;
    float coef_max_sq; /* largest squared coefficient of this frame */
    float coef_max;    /* its square root, kept across frames */
    float gain_state;  /* echocomp_echo_gain output */

    float* adapt[ECHOCOMP_MAX_CHANNELS];
    float* fixed[ECHOCOMP_MAX_CHANNELS];
    float* delay[ECHOCOMP_MAX_CHANNELS];
    decay_attack* da;
    int channels;

    /* this frame's estimates and errors, per bin (complex) */
    float est_a[2 * AEC_PROCESSED_BINS]; /* v */
    float est_f[2 * AEC_PROCESSED_BINS]; /* w */
    float err_a[2 * AEC_PROCESSED_BINS]; /* K */
    float err_f[2 * AEC_PROCESSED_BINS]; /* J */

    /* Tap weights per channel and bin (echocomp_tap_weights), kept across
     * frames: a bin's are rebuilt when its profile, profile length, gain,
     * decay or the profiles' contents (profile_generation) moved. Nothing
     * of that moves unless weights_epoch does (echocomp_init and the tail
     * estimator's update steps advance it), so a key of the current epoch
     * is not looked into. */
    float weights[ECHOCOMP_MAX_CHANNELS][AEC_PROCESSED_BINS][ECHOCOMP_MAX_TAPS];
    struct weights_key {
        const float* profile;
        unsigned gain_bits, decay_bits, generation, epoch;
        int n;
    } weights_key[ECHOCOMP_MAX_CHANNELS][AEC_PROCESSED_BINS];
    unsigned profile_generation, weights_epoch;
    /* The same weights tap-major, so four neighbouring bins' weights of a
     * tap are adjacent. */
    float weights_by_tap[ECHOCOMP_MAX_CHANNELS][ECHOCOMP_MAX_TAPS][AEC_PROCESSED_BINS];
};

/* Band edges: bands[i] .. bands[i + 1]; returns the band count. */
int echocomp_bands(const echocomp* ec, const short** edges);

/* Tap weights of bin b, channel c (taps[b] values). */
void echocomp_tap_weights(const echocomp* ec, int c, int b, float* w);

/* The band decision on this frame's levels, estimates and errors, x being
 * the microphone spectrum from bin 1; may copy or clear filters. Stores and
 * returns the code. */
int echocomp_decide(echocomp* ec, int band, const float* x);

/* The tail estimator's step for one frame. */
void echocomp_tail_estimator(echocomp* ec);

/* echocomp_shift_delay on any source of past loudspeaker spectra: fetch
 * and fetch_bin behave as delayEstimation_fetch and _fetch_bin. */
typedef struct echocomp_history {
    const void* ctx;
    void (*fetch)(const void* ctx, float* dst, int a, int b);
    void (*fetch_bin)(const void* ctx, float* dst, int a, int b, int bin, int c);
} echocomp_history;
void echocomp_shift_delay_from(echocomp* ec, const echocomp_history* h, int change);

#ifdef __cplusplus
}
#endif

#endif
