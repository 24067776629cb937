/* Bulk echo delay estimation: correlates the microphone spectrum with the
 * last 50 loudspeaker spectra in a low band and delays the loudspeaker
 * spectrum by the accepted lag less a margin, with hysteresis. */
#include "delayest.h"

#include "aec_simd.h"
#include "audio_settings.h"

#include <string.h>

#define HIST DELAYEST_HISTORY
#define CORR_FIRST_BIN 5
#define CORR_BINS 20 /* bins 5..24 */
#define POWER_FIRST_BIN 5
#define POWER_LAST_BIN 44
#define SMOOTH_KEEP 0.9961f
#define SMOOTH_NEW 0.0039f
#define POWER_THRESHOLD 3.8147e-6f

struct delayEstimation {
    float history[HIST][AEC_SPECTRUM_FLOATS];
    float correlation[HIST][2 * CORR_BINS];
    float lag_magnitude[HIST];
    float ls_power;
    int current_lag;
    int candidate_lag;
    int candidate_count;
    int write_index;
    int corr_pos;
    float default_delay; /* frames */
    int margin;
    int confirmations;
    int apply;
    int h; /* applied delay, 0..HIST-1 */
};

static int slot_of(int x) {
    int r = x % HIST;
    return r < 0 ? r + HIST : r;
}

static int clamp_delay(int h) {
    return h < 0 ? 0 : (h > HIST - 1 ? HIST - 1 : h);
}

/* The default delay in whole frames, truncated toward zero and kept to
 * the history the estimator holds. */
static int default_frames(float frames) {
    if (!(frames > 0.0f))
        return 0; /* also NaN */
    if (frames >= (float)(HIST - 1))
        return HIST - 1;
    return (int)frames;
}

delayEstimation* delayEstimation_create(void) {
    delayEstimation* d = aec_aligned_calloc(sizeof(delayEstimation));
    if (!d) {
        audio_log(AUDIO_LOG_FAILURE,
                  "delayEstimation_create: Could not allocate delayEstimation struct");
        return NULL;
    }
    delayEstimation_init(d);
    return d;
}

void delayEstimation_init(delayEstimation* d) {
    memset(d, 0, sizeof *d);
    d->margin = 5;
    d->confirmations = 2;
    d->apply = 1;
}

void delayEstimation_free(delayEstimation* d) {
    aec_aligned_free(d);
}

void delayEstimation_set_default(delayEstimation* d, float milliseconds) {
    d->default_delay = milliseconds * 0.1f;
}

int delayEstimation_peak_is_unique(const float* m, int f) {
    const double half = 0.5 * (double)m[f];
    const double three_quarters = 0.75 * (double)m[f];
    int prev = f;
    for (int j = f - 1; j >= 0; j--) {
        if ((double)m[j] <= half)
            continue;
        if (j != prev - 1 || m[j] > m[j + 1] || (double)m[j] > three_quarters)
            return 0;
        prev = j;
    }
    prev = f;
    for (int j = f + 1; j < HIST; j++) {
        if ((double)m[j] <= half)
            continue;
        if (j != prev + 1 || m[j] > m[j - 1])
            return 0;
        prev = j;
    }
    return 1;
}

int delayEstimation_follow(int f, int h, int margin) {
    if (f < margin)
        return 0;
    if (f - h < 3 || f - h > 8)
        return clamp_delay(f - margin);
    return h;
}

int delayEstimation_decide(delayEstimation* d, const float* m, float ls_power) {
    const int old_h = d->h;
    int f = 0;
    for (int j = 1; j < HIST; j++)
        if (m[j] > m[f])
            f = j;

    if (ls_power > POWER_THRESHOLD && f != 0 && delayEstimation_peak_is_unique(m, f) &&
        f != d->current_lag) {
        if (f == d->candidate_lag) {
            d->candidate_count++;
            if (d->candidate_count > d->confirmations - 1)
                d->candidate_count = d->confirmations - 1;
        } else {
            d->candidate_lag = f;
            d->candidate_count = 0;
        }
        if (d->candidate_count == d->confirmations - 1) {
            d->current_lag = f;
            d->h = delayEstimation_follow(f, d->h, d->margin);
        }
    }

    /* Until a lag is accepted the default delay applies. Every change of h,
     * whatever its cause, is reported so the compensator realigns. */
    if (d->current_lag == 0)
        d->h = default_frames(d->default_delay);
    return old_h - d->h;
}

int delayEstimation_process(delayEstimation* d, const float* x, float* l0) {
    /* Loudspeaker power over bins 5..44. */
    float p = 0.0f;
    for (int k = POWER_FIRST_BIN; k <= POWER_LAST_BIN; k++)
        p += l0[2 * k] * l0[2 * k] + l0[2 * k + 1] * l0[2 * k + 1];
    d->ls_power = SMOOTH_KEEP * d->ls_power + SMOOTH_NEW * p;

    memcpy(d->history[d->write_index], l0, sizeof(float) * AEC_SPECTRUM_FLOATS);
    d->write_index = (d->write_index + 1) % HIST;

    /* Smoothed cross-spectrum X conj(H) per lag over bins 5..24. */
    const float* xb = x + 2 * CORR_FIRST_BIN;
#if AEC_SSE2
    /* re = hr xr + hi xi, im = hr xi + (-(hi xr)), two bins per vector. */
    __m128 xv[CORR_BINS / 2], xs[CORR_BINS / 2];
    for (int i = 0; i < CORR_BINS / 2; i++) {
        xv[i] = _mm_loadu_ps(xb + 4 * i);                              /* xr xi xr' xi' */
        xs[i] = _mm_shuffle_ps(xv[i], xv[i], _MM_SHUFFLE(2, 3, 0, 1)); /* xi xr xi' xr' */
    }
    const __m128 keep = _mm_set1_ps(SMOOTH_KEEP), gain = _mm_set1_ps(SMOOTH_NEW);
    const __m128 neg_im =
        _mm_castsi128_ps(_mm_setr_epi32(0, (int)0x80000000u, 0, (int)0x80000000u));
#endif
    for (int j = 0; j < HIST; j++) {
        const float* hb = d->history[slot_of(d->corr_pos - j)] + 2 * CORR_FIRST_BIN;
        float* c = d->correlation[j];
        int i = 0;
#if AEC_SSE2
        for (; i < CORR_BINS / 2; i++) {
            const __m128 h = _mm_loadu_ps(hb + 4 * i);
            const __m128 hr = _mm_shuffle_ps(h, h, _MM_SHUFFLE(2, 2, 0, 0));
            const __m128 hi = _mm_shuffle_ps(h, h, _MM_SHUFFLE(3, 3, 1, 1));
            const __m128 p =
                _mm_add_ps(_mm_mul_ps(hr, xv[i]), _mm_xor_ps(_mm_mul_ps(hi, xs[i]), neg_im));
            _mm_storeu_ps(c + 4 * i, _mm_add_ps(_mm_mul_ps(keep, _mm_loadu_ps(c + 4 * i)),
                                                _mm_mul_ps(gain, p)));
        }
        i *= 2;
#endif
        for (; i < CORR_BINS; i++) {
            const float xr = xb[2 * i], xi = xb[2 * i + 1];
            const float hr = hb[2 * i], hi = hb[2 * i + 1];
            c[2 * i] = SMOOTH_KEEP * c[2 * i] + SMOOTH_NEW * (xr * hr + xi * hi);
            c[2 * i + 1] = SMOOTH_KEEP * c[2 * i + 1] + SMOOTH_NEW * (hr * xi - hi * xr);
        }
        float mag = 0.0f;
        for (i = 0; i < CORR_BINS; i++)
            mag += (c[2 * i] < 0 ? -c[2 * i] : c[2 * i]) +
                   (c[2 * i + 1] < 0 ? -c[2 * i + 1] : c[2 * i + 1]);
        d->lag_magnitude[j] = mag;
    }
    d->corr_pos = (d->corr_pos + 1) % HIST;

    const int change = delayEstimation_decide(d, d->lag_magnitude, d->ls_power);

    if (d->apply)
        memcpy(l0, d->history[slot_of(d->corr_pos - d->h - 1)],
               sizeof(float) * AEC_SPECTRUM_FLOATS);

    return change;
}

void delayEstimation_fetch(const delayEstimation* d, float* dst, int a, int b) {
    memcpy(dst, d->history[slot_of(d->corr_pos - d->h - a - 1 + b)],
           sizeof(float) * AEC_SPECTRUM_FLOATS);
}

void delayEstimation_fetch_bin(const delayEstimation* d, float* dst, int a, int b, int bin, int c) {
    if (bin < 0 || bin >= AEC_NUM_BINS) {
        dst[0] = dst[1] = 0.0f;
        return;
    }
    const float* s = d->history[slot_of(d->corr_pos - d->h - a - b - c - 2)];
    dst[0] = s[2 * bin];
    dst[1] = s[2 * bin + 1];
}

int delayEstimation_applied_delay(const delayEstimation* d) {
    return d->h;
}

int delayEstimation_current_lag(const delayEstimation* d) {
    return d->current_lag;
}
