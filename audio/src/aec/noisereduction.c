/* Noise reduction with a stationarity-gated noise tracker, two-band
 * residual-echo suppression and random-phase comfort noise. */
#include "noisereduction.h"

#include "aec_frame.h"
#include "aec_simd.h"
#include "audio_settings.h"

#include <math.h>

#define TINY 1.1754944e-38f
#define FOUR_OVER_PI 1.2732395f
#define FLOOR_MIN 0.17782794f /* -15 dB */
#define FLOOR_MAX 0.5011872f  /* -6 dB */
#define START_FRAMES 60
#define STEADY_MIN 30
#define STEADY_MAX 42
#define LOW_FIRST 5
#define LOW_END 53 /* low band 5..52, high band 53..high end - 1 */
#define HOLD_NEW 0.01f
#define HOLD_OLD 0.99f

/* Band-wide state of the suppression: the band gain g1 and the microphone
 * energies of the last two frames. */
typedef struct nr_band {
    float g1;
    float ex1, ex2;
} nr_band;

struct noisereduction {
    float sx[NR_BINS]; /* smoothed microphone magnitude */
    float sr[NR_BINS]; /* smoothed residual magnitude */
    float sy[NR_BINS]; /* smoothed echo-estimate magnitude */
    float n[NR_BINS];  /* noise estimate */
    float gn[NR_BINS]; /* noise gain */
    float prev_s[NR_BINS];
    float s[NR_BINS]; /* this frame's suppression gains */
    float sum_x, sum_r, sum_n;
    nr_band low, high;
    float floor_state;
    float floor;
    float reference; /* stationarity reference level */
    short steady, limit;
    short start;
    int fast;
    unsigned lfsr;
    float alpha;
    float a; /* suppression output */
    int high_end;
    int ramp_width;
    float cn_level;
};

noisereduction* noisereduction_create(void) {
    noisereduction* nr = aec_aligned_calloc(sizeof *nr);
    if (!nr)
        audio_log(AUDIO_LOG_FAILURE,
                  "noisereduction_create: Could not allocate noisereductions buffer");
    return nr;
}

void noisereduction_init(noisereduction* nr) {
    for (int i = 0; i < NR_BINS; i++) {
        nr->sx[i] = nr->sr[i] = nr->sy[i] = nr->n[i] = 0.0f;
        nr->gn[i] = 1.0f;
        nr->prev_s[i] = nr->s[i] = 0.0f;
    }
    nr->sum_x = nr->sum_r = nr->sum_n = 0.0f;
    nr->low = nr->high = (nr_band){0.0f, 0.0f, 0.0f};
    nr->floor_state = FLOOR_MAX;
    nr->floor = FLOOR_MAX;
    nr->reference = 0.0f;
    nr->steady = 0;
    nr->limit = STEADY_MIN;
    nr->start = START_FRAMES;
    nr->fast = 1;
    nr->lfsr = NR_LFSR_SEED;
    nr->alpha = 0.25f;
    nr->a = 0.0f;
    nr->high_end = NR_SUM_BINS;
    nr->ramp_width = 10;
    nr->cn_level = 1.0f;
}

void noisereduction_free(noisereduction* nr) {
    aec_aligned_free(nr);
}

#if AEC_SSE2 && NR_BINS % 4 != 0
#error "the magnitude smoothing takes four bins per step"
#endif

#if !AEC_SSE2
static float magnitude(float re, float im) {
    float p = re * re + im * im;
    return sqrtf(p > TINY ? p : TINY);
}
#endif

/* fminf without the library call, for the per-bin loops: the smaller of
 * the two, the other one when one is NaN. (Ties there are of equal
 * non-zero values, so which one is returned does not matter.) */
static float min_number(float a, float b) {
    if (a != a)
        return b;
    if (b != b)
        return a;
    return a < b ? a : b;
}

static float clampf(float v, float lo, float hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

static float sum(const float* v, int n) {
    float s = 0.0f;
    for (int i = 0; i < n; i++)
        s += v[i];
    return s;
}

/* Stationarity gate: a level steady for L frames, a noise estimate above
 * the microphone or the start-up period make the tracker fast. */
static void tracking_mode(noisereduction* nr) {
    if (nr->sum_x > TINY) {
        if (nr->start > 0)
            nr->start--;
    } else {
        nr->start = START_FRAMES;
    }
    if (0.0625f * nr->sum_x > fabsf(nr->sum_x - nr->reference)) {
        nr->steady = (short)(nr->steady + 1 < nr->limit ? nr->steady + 1 : nr->limit);
        double l = 60.0 * log((double)nr->sum_r / ((double)nr->sum_n + TINY));
        nr->limit = (short)(l > STEADY_MAX ? STEADY_MAX : (l >= STEADY_MIN ? (int)l : STEADY_MIN));
    } else {
        nr->steady = 0;
        nr->limit = STEADY_MIN;
        nr->reference = nr->sum_x;
    }
    nr->fast = nr->steady >= nr->limit || nr->sum_n > nr->sum_x || nr->start > 0;
}

/* Band gains of the suppression over indices [first, end): g1 from the
 * residual/microphone ratio (held while the microphone energy falls), g2
 * from how much of the microphone the echo estimate explains. Returns 1
 * when the band holds; *c1 and *g2 out. */
static int band_gains(noisereduction* nr, nr_band* band, int first, int end, float b, float* c1,
                      float* g2_out) {
    float er = 0.0f, ex = 0.0f, ey = 0.0f;
    for (int i = first; i < end; i++) {
        er += nr->sr[i];
        ex += nr->sx[i];
        ey += nr->sy[i];
    }
    float q = fmaxf(er, 0.0f) / (fmaxf(ex, 0.0f) + TINY);
    float g1 = fminf(b * q * q, 1.0f);
    int holding = ex <= (band->ex1 + band->ex2) * 0.5f;
    if (holding)
        g1 = HOLD_NEW * g1 + HOLD_OLD * band->g1;
    band->g1 = g1;
    band->ex2 = band->ex1;
    band->ex1 = ex;

    float px = powf(ex, 1.25f), py = powf(ey, 1.25f);
    float g2 = fminf(b * powf(fmaxf(px - py, 0.0f) / (fmaxf(px, 0.0f) + TINY), 1.6f), 1.0f);
    *c1 = g1 > g2 ? g2 / (g1 + TINY) : 1.0f;
    *g2_out = g2;
    return holding;
}

static void suppression(noisereduction* nr, float x, float b) {
    float c1, c1h, g2, g2h;
    int hold_low = band_gains(nr, &nr->low, LOW_FIRST, LOW_END, b, &c1, &g2);
    int hold_high = band_gains(nr, &nr->high, LOW_END, nr->high_end, b, &c1h, &g2h);
    float c2 = g2 < 0.125f ? 8.0f * g2 : 1.0f;
    float* s = nr->s;

    for (int i = 0; i < NR_BINS; i++) {
        float q = nr->sr[i] / (nr->sx[i] + TINY);
        s[i] = min_number(1.0f, b * q * q);
        if (i < LOW_END ? hold_low : hold_high)
            s[i] = HOLD_NEW * s[i] + HOLD_OLD * nr->prev_s[i];
        nr->prev_s[i] = s[i];
    }
    for (int i = 0; i < NR_BINS; i++) {
        float g1 = i < LOW_END ? nr->low.g1 : nr->high.g1;
        float hi = min_number(1.0f, 4.0f * g1), lo = 0.25f * g1;
        s[i] = s[i] > hi ? hi : (s[i] < lo ? lo : s[i]);
    }
    /* Band scaling, ramped from the low to the high band's c1 over the
     * first bins of the high band. */
    for (int i = 0; i < LOW_END; i++)
        s[i] *= x * c1 * c2;
    for (int j = 0; j < nr->ramp_width; j++) {
        /* Weights as a convex pair: the last ramp bin gets c1h exactly and no
         * rounding can push the gain below zero. */
        float w = (float)(j + 1) / (float)nr->ramp_width;
        s[LOW_END + j] *= x * c2 * (c1 * (1.0f - w) + c1h * w);
    }
    for (int i = LOW_END + nr->ramp_width; i < NR_BINS; i++)
        s[i] *= x * c2 * c1h;
    nr->a = x * c1 * c2;
}

static unsigned lfsr_step(unsigned s) {
    unsigned lsb = s & 1u;
    s >>= 1;
    return lsb ? s ^ 0x20040u : s;
}

unsigned noisereduction_lfsr_step(unsigned s) {
    return lfsr_step(s);
}

/* Three steps per draw, inlined (two draws per bin and frame). */
static unsigned next_random(unsigned* state) {
    unsigned s = *state;
    for (int k = 0; k < 3; k++)
        s = lfsr_step(s);
    *state = s;
    return s;
}

/* Random-phase noise at the level of the noise estimate, filling what the
 * applied gain removed below the floor. */
static void comfort_noise(noisereduction* nr, const float* g, float* z) {
    float d = nr->floor * nr->floor;
    float f = 2.0f * (1.12f + (nr->cn_level - 1.12f) * 3.0925355f * (nr->floor - FLOOR_MIN));
    for (int i = 0; i < NR_BINS; i++) {
        float r1 = (float)next_random(&nr->lfsr) * 3.814712e-6f - 0.5f;
        float r2 = (float)next_random(&nr->lfsr) * 3.814712e-6f - 0.5f;
        float rest = d - g[i] * g[i];
        float v = sqrtf(rest > TINY ? rest : TINY);
        float amp = f * nr->n[i] * v;
        z[2 * i] = amp * r1;
        z[2 * i + 1] = amp * r2;
    }
}

void noisereduction_process(const float* x, float xgain, noisereduction* nr, const float* y,
                            float* g, float* z, float b) {
    const float alpha = nr->alpha;
#if AEC_SSE2
    const __m128 av = _mm_set1_ps(alpha), k = _mm_set1_ps(FOUR_OVER_PI), tiny = _mm_set1_ps(TINY);
    for (int i = 0; i < NR_BINS; i += 4) {
        const float *xb = x + 2 * (i + 1), *yb = y + 2 * (i + 1);
        const __m128 x0 = _mm_loadu_ps(xb), x1 = _mm_loadu_ps(xb + 4);
        const __m128 y0 = _mm_loadu_ps(yb), y1 = _mm_loadu_ps(yb + 4);
        const __m128 xr = aec_real4(x0, x1), xi = aec_imag4(x0, x1);
        const __m128 yr = aec_real4(y0, y1), yi = aec_imag4(y0, y1);
        const __m128 rr = _mm_sub_ps(xr, yr), ri = _mm_sub_ps(xi, yi);
        /* magnitude(): sqrt of the power floored at TINY (p > TINY ? p : TINY) */
        const __m128 mx =
            _mm_sqrt_ps(_mm_max_ps(_mm_add_ps(_mm_mul_ps(xr, xr), _mm_mul_ps(xi, xi)), tiny));
        const __m128 my =
            _mm_sqrt_ps(_mm_max_ps(_mm_add_ps(_mm_mul_ps(yr, yr), _mm_mul_ps(yi, yi)), tiny));
        const __m128 mr =
            _mm_sqrt_ps(_mm_max_ps(_mm_add_ps(_mm_mul_ps(rr, rr), _mm_mul_ps(ri, ri)), tiny));
        __m128 s = _mm_loadu_ps(nr->sx + i);
        _mm_storeu_ps(nr->sx + i, _mm_add_ps(s, _mm_mul_ps(av, _mm_sub_ps(_mm_mul_ps(k, mx), s))));
        s = _mm_loadu_ps(nr->sy + i);
        _mm_storeu_ps(nr->sy + i, _mm_add_ps(s, _mm_mul_ps(av, _mm_sub_ps(_mm_mul_ps(k, my), s))));
        s = _mm_loadu_ps(nr->sr + i);
        _mm_storeu_ps(nr->sr + i, _mm_add_ps(s, _mm_mul_ps(av, _mm_sub_ps(_mm_mul_ps(k, mr), s))));
    }
#else
    for (int i = 0; i < NR_BINS; i++) {
        const float *xb = x + 2 * (i + 1), *yb = y + 2 * (i + 1);
        nr->sx[i] += alpha * (FOUR_OVER_PI * magnitude(xb[0], xb[1]) - nr->sx[i]);
        nr->sy[i] += alpha * (FOUR_OVER_PI * magnitude(yb[0], yb[1]) - nr->sy[i]);
        nr->sr[i] += alpha * (FOUR_OVER_PI * magnitude(xb[0] - yb[0], xb[1] - yb[1]) - nr->sr[i]);
    }
#endif
    nr->sum_x = sum(nr->sx, NR_SUM_BINS);
    nr->sum_r = sum(nr->sr, NR_SUM_BINS);

    tracking_mode(nr);

    float down = nr->fast ? 0.03125f : 3.8146973e-6f;
    float up = nr->fast ? 0.03125f : 2.3841858e-7f;
    for (int i = 0; i < NR_BINS; i++)
        nr->n[i] += (nr->sr[i] - nr->n[i]) * (nr->n[i] > nr->sr[i] ? down : up);
    nr->sum_n = sum(nr->n, NR_SUM_BINS);

    float s = clampf(16.0f * nr->sum_n + 0.125f, FLOOR_MIN, FLOOR_MAX);
    nr->floor_state += (s - nr->floor_state) * 0.00390625f;
    nr->floor = nr->floor_state;

    for (int i = 0; i < NR_BINS; i++) {
        float v = min_number(0.25f * nr->gn[i] + 0.75f - nr->n[i] / (nr->sr[i] + TINY), 1.0f);
        nr->gn[i] = v > nr->floor ? v : nr->floor;
    }

    suppression(nr, xgain, b);
    for (int i = 0; i < NR_BINS; i++)
        g[i] = min_number(nr->s[i], nr->gn[i]);

    comfort_noise(nr, g, z);
}

const float* noisereduction_smoothed_mic(const noisereduction* nr) {
    return nr->sx;
}
const float* noisereduction_noise(const noisereduction* nr) {
    return nr->n;
}
const float* noisereduction_smoothed_residual(const noisereduction* nr) {
    return nr->sr;
}
float noisereduction_suppression(const noisereduction* nr) {
    return nr->a;
}
float noisereduction_floor(const noisereduction* nr) {
    return nr->floor;
}
int noisereduction_fast(const noisereduction* nr) {
    return nr->fast;
}
