/* Echo compensator: per-bin affine-projection and NLMS filters over the
 * loudspeaker spectra, with fixed/adaptive band decisions. */
#include "echocomp_internal.h"

#include "aec_simd.h"
#include "audio_settings.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

/* The kernels' small helpers must be inlined into their loops. */
#if defined(_MSC_VER)
#define ECHOCOMP_INLINE static __forceinline
#elif defined(__GNUC__)
#define ECHOCOMP_INLINE static inline __attribute__((always_inline))
#else
#define ECHOCOMP_INLINE static inline
#endif

#define LEVEL_RATE 0.0625f
#define DIVERGE 1.3333334f
#define TINY 1e-35f

/* Filter length per bin: { first bin of the next run, taps }. */
static const short k_tap_runs[][2] = {
    {8, 34},   {24, 33},  {32, 32},  {48, 31},  {56, 30},  {72, 29},  {80, 28},  {96, 27},
    {104, 26}, {120, 25}, {128, 24}, {144, 23}, {152, 22}, {168, 21}, {176, 20}, {192, 19},
    {200, 18}, {216, 17}, {224, 16}, {240, 15}, {248, 14}, {264, 13}, {272, 12}, {320, 11}};

/* Initial tail decay per bin: { first bin of the next run, decay }. */
static const struct {
    short end;
    float decay;
} k_decay_runs[] = {{16, 0.95f},  {24, 0.94f},  {40, 0.93f},  {48, 0.92f},  {64, 0.91f},
                    {72, 0.90f},  {88, 0.89f},  {96, 0.88f},  {112, 0.87f}, {120, 0.86f},
                    {136, 0.85f}, {144, 0.84f}, {160, 0.83f}, {168, 0.82f}, {184, 0.81f},
                    {192, 0.80f}, {208, 0.79f}, {216, 0.78f}, {232, 0.77f}, {240, 0.76f},
                    {256, 0.75f}, {264, 0.74f}, {280, 0.73f}, {288, 0.72f}, {304, 0.71f},
                    {312, 0.70f}, {320, 0.69f}};

static const float k_initial_profile[ECHOCOMP_PROFILE_LEN] = {0.69f, 0.69f, 0.69f, 0.69f, 0.2f,
                                                              0.5f,  3.0f,  3.0f,  3.0f,  2.8125f};
static const float k_fallback_profile[ECHOCOMP_PROFILE_LEN] = {
    0.2f, 0.5f, 3.0f, 3.0f, 3.0f, 2.8125f, 2.6367f, 2.4719f, 2.3174f, 2.1725f};

static const short k_mono_bands[] = {0, 27, 55, 86, 120, 159, 204, 261, 320};
static const short k_stereo_bands[] = {0,   14,  28,  43,  58,  74,  91,  108,
                                       126, 146, 167, 190, 216, 246, 282, 320};

static float clampf(float v, float lo, float hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

/* ---- creation ---------------------------------------------------------- */

static echocomp* create_failed(echocomp* ec, const char* what) {
    audio_log(AUDIO_LOG_FAILURE, "echocomp_create: Could not allocate %s", what);
    echocomp_free(ec);
    return NULL;
}

echocomp* echocomp_create(int channels) {
    if (channels < 1 || channels > ECHOCOMP_MAX_CHANNELS) {
        audio_log(AUDIO_LOG_FAILURE, "echocomp_create: unsupported channel count %d", channels);
        return NULL;
    }
    echocomp* ec = aec_aligned_calloc(sizeof *ec);
    if (!ec)
        return create_failed(NULL, "echocomp struct in iram");
    ec->channels = channels;
    if (!(ec->da = aec_aligned_calloc(sizeof *ec->da)))
        return create_failed(ec, "decay_attack struct in iram");
    for (int c = 0; c < channels; c++) {
        ec->da->gain[c] = aec_aligned_calloc(AEC_PROCESSED_BINS * sizeof(float));
        ec->da->filter_power[c] = aec_aligned_calloc(ECHOCOMP_POWER_TAPS * sizeof(float));
        if (!ec->da->gain[c] || !ec->da->filter_power[c])
            return create_failed(ec, "decay_attack_gain and filter_power in iram");
    }
    for (int c = 0; c < channels; c++)
        if (!(ec->adapt[c] = aec_aligned_calloc(ECHOCOMP_BUFFER_FLOATS * sizeof(float))))
            return create_failed(ec, "echocomp adapt buffer");
    for (int c = 0; c < channels; c++)
        if (!(ec->fixed[c] = aec_aligned_calloc(ECHOCOMP_BUFFER_FLOATS * sizeof(float))))
            return create_failed(ec, "echocomp fixed buffer");
    return ec;
}

void echocomp_free(echocomp* ec) {
    if (!ec)
        return;
    for (int c = 0; c < ECHOCOMP_MAX_CHANNELS; c++) {
        aec_aligned_free(ec->adapt[c]);
        aec_aligned_free(ec->fixed[c]);
        if (ec->da) {
            aec_aligned_free(ec->da->gain[c]);
            aec_aligned_free(ec->da->filter_power[c]);
        }
    }
    aec_aligned_free(ec->da);
    aec_aligned_free(ec);
}

void echocomp_init(echocomp* ec, float* const* delay_lines) {
    decay_attack* da = ec->da;
    int run = 0, drun = 0, slot = 0;
    for (int b = 0; b < AEC_PROCESSED_BINS; b++) {
        if (b >= k_tap_runs[run][0])
            run++;
        if (b >= k_decay_runs[drun].end)
            drun++;
        ec->taps[b] = k_tap_runs[run][1];
        ec->offset[b] = slot;
        slot += ec->taps[b] + 1;
        ec->delta[b] = 1e-5f;
        ec->p0[b] = 1e-5f;
        ec->p1[b] = 0.0f;
        ec->err_re[b] = ec->err_im[b] = 0.0f;
        da->decay[b] = da->decay0[b] = k_decay_runs[drun].decay;
    }
    memset(ec->cross, 0, sizeof ec->cross);
    memset(ec->corr, 0, sizeof ec->corr);
    memset(ec->pend, 0, sizeof ec->pend);
    memset(ec->pend_fixed, 0, sizeof ec->pend_fixed);
    for (int i = 0; i < ECHOCOMP_MAX_BANDS; i++) {
        ec->mix[i] = ec->lev_x[i] = ec->lev_f[i] = ec->lev_a[i] = 0.0f;
        ec->decision[i] = ECHOCOMP_KEEP;
    }
    ec->mu = 1.0f;
    ec->delta_min = 1e-5f;
    ec->delta_max = 0.0005f;
    ec->stereo_reg = 1e-4f;
    ec->coef_max_sq = ec->coef_max = ec->gain_state = 0.0f;
    ec->profile_generation++;
    ec->weights_epoch++;

    da->s_early = da->s_late = 0.0f;
    da->est_bin = 0;
    da->phase = 0;
    da->est_end = 159;
    for (int c = 0; c < ec->channels; c++) {
        memcpy(da->prof_a[c], k_initial_profile, sizeof k_initial_profile);
        memcpy(da->prof_b[c], k_initial_profile, sizeof k_initial_profile);
        da->n_a[c] = da->n_b[c] = 7;
        float s = 0.0f;
        for (int k = 0; k < da->n_a[c]; k++)
            s += da->prof_a[c][k];
        da->sum_a[c] = s;
        int n = da->n_a[c];
        for (int b = 0; b < AEC_PROCESSED_BINS; b++) {
            float tail = 0.0f, p = 1.0f;
            for (int k = n; k < ec->taps[b]; k++) {
                p *= da->decay[b];
                tail += da->prof_a[c][n - 1] * p;
            }
            da->gain[c][b] = (float)ec->taps[b] / (da->sum_a[c] + tail);
        }
        memset(da->filter_power[c], 0, ECHOCOMP_POWER_TAPS * sizeof(float));
        memset(ec->adapt[c], 0, ECHOCOMP_BUFFER_FLOATS * sizeof(float));
        memset(ec->fixed[c], 0, ECHOCOMP_BUFFER_FLOATS * sizeof(float));
        ec->delay[c] = delay_lines[c];
    }
}

int echocomp_bands(const echocomp* ec, const short** edges) {
    if (ec->channels == 2) {
        *edges = k_stereo_bands;
        return (int)(sizeof k_stereo_bands / sizeof k_stereo_bands[0]) - 1;
    }
    *edges = k_mono_bands;
    return (int)(sizeof k_mono_bands / sizeof k_mono_bands[0]) - 1;
}

/* ---- step profile ------------------------------------------------------ */

/* Bins below 8 * (e / 8) were re-estimated in this cycle and use profile A. */
static void profile_for(const echocomp* ec, int c, int b, const float** p, int* n) {
    const decay_attack* da = ec->da;
    if (b < 8 * (da->est_bin / 8)) {
        *p = da->prof_a[c];
        *n = da->n_a[c];
    } else {
        *p = da->prof_b[c];
        *n = da->n_b[c];
    }
}

static unsigned float_bits(float v) {
    unsigned u;
    memcpy(&u, &v, sizeof u);
    return u;
}

/* Brings bin b's cached tap weights for channel c up to date after the
 * epoch moved. */
static void refresh_weights(echocomp* ec, int c, int b) {
    struct weights_key* key = &ec->weights_key[c][b];
    key->epoch = ec->weights_epoch;
    const float* p;
    int n;
    profile_for(ec, c, b, &p, &n);
    const unsigned g = float_bits(ec->da->gain[c][b]), d = float_bits(ec->da->decay[b]);
    if (key->profile != p || key->n != n || key->gain_bits != g || key->decay_bits != d ||
        key->generation != ec->profile_generation) {
        float* w = ec->weights[c][b];
        echocomp_tap_weights(ec, c, b, w);
        for (int k = 0; k < ec->taps[b]; k++)
            ec->weights_by_tap[c][k][b] = w[k];
        key->profile = p;
        key->n = n;
        key->gain_bits = g;
        key->decay_bits = d;
        key->generation = ec->profile_generation;
    }
}

/* Bin b's cached tap weights for channel c, rebuilt when stale. */
ECHOCOMP_INLINE const float* tap_weights(echocomp* ec, int c, int b) {
    if (ec->weights_key[c][b].epoch != ec->weights_epoch)
        refresh_weights(ec, c, b);
    return ec->weights[c][b];
}

void echocomp_tap_weights(const echocomp* ec, int c, int b, float* w) {
    const float* p;
    int n;
    profile_for(ec, c, b, &p, &n);
    const float g = ec->da->gain[c][b], d = ec->da->decay[b];
    const int t = ec->taps[b];
    for (int k = 0; k < n; k++)
        w[k] = p[k] * g;
    for (int k = n; k < t; k++)
        w[k] = w[k - 1] * d;
}

/* Weights of the pending-update correction when a filter is copied: the
 * profile is read at every other entry. */
static void copy_weights(const echocomp* ec, int c, int b, float* w) {
    const float* p;
    int n;
    profile_for(ec, c, b, &p, &n);
    const float g = ec->da->gain[c][b] * ec->mu, d = ec->da->decay[b];
    const int t = ec->taps[b];
    int k = 0;
    for (; k < t && 2 * k < n; k++)
        w[k] = p[2 * k] * g;
    for (; k < t; k++)
        w[k] = w[k - 1] * d;
}

/* ---- tail estimator ---------------------------------------------------- */

static void tail_finalize(echocomp* ec) {
    decay_attack* da = ec->da;
    ec->profile_generation++;
    ec->weights_epoch++;
    for (int b = 152; b < AEC_PROCESSED_BINS; b++)
        da->decay[b] = da->decay[151];
    for (int c = 0; c < ec->channels; c++) {
        float *a = da->prof_a[c], *pw = da->filter_power[c];
        for (int b = 152; b < AEC_PROCESSED_BINS; b++)
            da->gain[c][b] = da->gain[c][151];
        da->n_b[c] = da->n_a[c];
        float vals[ECHOCOMP_POWER_TAPS];
        for (int k = 0; k < ECHOCOMP_POWER_TAPS; k++) {
            vals[k] = pw[k] > TINY ? pw[k] : TINY;
            pw[k] = 0.0f;
        }
        for (int k = 0; k < ECHOCOMP_PROFILE_LEN; k++) {
            da->prof_b[c][k] = a[k];
            a[k] = vals[k];
        }
        int p = 0;
        for (int k = 1; k < ECHOCOMP_POWER_TAPS; k++)
            if (vals[k] > vals[p])
                p = k;
        float m = vals[p];
        if (p < 2 || p > 7) {
            memcpy(a, k_fallback_profile, sizeof k_fallback_profile);
            p = 2;
            m = 3.0f;
        }
        da->n_a[c] = p + 3;
        for (int k = p - 1; k >= 0; k--) {
            float lo = fmaxf(0.001f * m, 0.1f * a[k + 1]);
            float v = fminf(a[k], a[k + 1]);
            a[k] = v < lo ? lo : v;
        }
        for (int k = p + 1; k <= p + 2; k++)
            a[k] = fmaxf(fmaxf(0.001f * m, 0.1f * a[k - 1]), a[k]);
        float s = 0.0f;
        for (int k = 0; k < da->n_a[c]; k++)
            s += a[k];
        da->sum_a[c] = s;
    }
    da->est_bin = 0;
    da->phase = 0;
}

void echocomp_tail_estimator(echocomp* ec) {
    decay_attack* da = ec->da;
    const int e = da->est_bin;
    if (e < 0) {
        tail_finalize(ec);
        return;
    }
    const int t = ec->taps[e];
    if (da->phase == 0) {
        for (int c = 0; c < ec->channels; c++) {
            const float* f = ec->fixed[c] + 2 * ec->offset[e];
            float* pw = da->filter_power[c];
            for (int k = 0; k < t; k++) {
                float m = f[2 * k] * f[2 * k] + f[2 * k + 1] * f[2 * k + 1];
                if (m > TINY)
                    pw[k] += sqrtf(m);
                if (k >= 4 && k <= 11)
                    da->s_early += m;
                else if (k >= 12 && k <= 19)
                    da->s_late += m;
            }
        }
        if ((e + 1) % 8 != 0)
            da->est_bin = (short)(e + 1);
        else
            da->phase = 1;
        return;
    }
    float c;
    if (da->s_early > TINY) {
        float ratio = clampf(da->s_late / da->s_early, 0.0100225955f, 0.7772652f);
        c = powf(ratio, 1.0f / 16.0f);
    } else {
        c = da->decay0[e];
    }
    for (int ch = 0; ch < ec->channels; ch++) {
        const int n = da->n_a[ch];
        float tail = da->prof_a[ch][n - 1] * (powf(c, (float)(t - n + 1)) - c) / (c - 1.0f);
        float g = (float)t / (da->sum_a[ch] + tail);
        for (int b = e - 7; b <= e; b++)
            da->gain[ch][b] = g;
    }
    for (int b = e - 7; b <= e; b++)
        da->decay[b] = c;
    ec->weights_epoch++;
    da->s_early = da->s_late = 0.0f;
    if (e + 1 == da->est_end / 8 * 8) {
        da->est_bin = -1;
    } else {
        da->phase = 0;
        da->est_bin = (short)(e + 1);
    }
}

/* Runs the tail estimator once per frame, in the band holding its bin. */
static void maybe_estimate_tail(echocomp* ec, int band, int lo, int hi, int* done) {
    const int e = ec->da->est_bin;
    if (*done)
        return;
    if ((e < 0 && band == 0) || (e >= lo && e < hi)) {
        echocomp_tail_estimator(ec);
        *done = 1;
    }
}

/* ---- band decision ----------------------------------------------------- */

static void band_levels(echocomp* ec, int band, int lo, int hi, const float* x) {
    float sx = 0.0f, sf = 0.0f, sa = 0.0f;
    for (int i = 2 * lo; i < 2 * hi; i++) {
        sx += fabsf(x[i]);
        sf += fabsf(ec->err_f[i]);
        sa += fabsf(ec->err_a[i]);
    }
    ec->lev_f[band] += (sf - ec->lev_f[band]) * LEVEL_RATE;
    ec->lev_a[band] += (sa - ec->lev_a[band]) * LEVEL_RATE;
    ec->lev_x[band] += (sx - ec->lev_x[band]) * LEVEL_RATE;
}

/* dst_k = src_k + sign * w'_k * p * conj(D_(k+1)) over the bin's taps. */
static void copy_filter(const echocomp* ec, int b, float* dst, const float* src,
                        const float* pending, float sign) {
    const int o = 2 * ec->offset[b], t = ec->taps[b];
    const float* d = ec->delay[0] + o;
    float w[ECHOCOMP_MAX_TAPS];
    copy_weights(ec, 0, b, w);
    const float pr = sign * pending[2 * b], pi = sign * pending[2 * b + 1];
    dst += o;
    src += o;
    for (int k = 0; k < t; k++) {
        const float nr = d[2 * k + 2], ni = d[2 * k + 3];
        dst[2 * k] = src[2 * k] + w[k] * (pr * nr + pi * ni);
        dst[2 * k + 1] = src[2 * k + 1] + w[k] * (pi * nr - pr * ni);
    }
}

int echocomp_decide(echocomp* ec, int band, const float* x) {
    const short* edges;
    echocomp_bands(ec, &edges);
    const int lo = edges[band], hi = edges[band + 1];
    const int stereo = ec->channels == 2;
    float* mix = &ec->mix[band];
    const float lx = ec->lev_x[band], lf = ec->lev_f[band], la = ec->lev_a[band];
    int code = ECHOCOMP_KEEP;

    if (la > DIVERGE * lx) {
        for (int c = 0; c < ec->channels; c++)
            for (int b = lo; b < hi; b++)
                memset(ec->adapt[c] + 2 * ec->offset[b], 0, 2 * ec->taps[b] * sizeof(float));
        for (int b = lo; b < hi; b++) {
            ec->pend[2 * b] = ec->pend[2 * b + 1] = 0.0f;
            ec->est_a[2 * b] = ec->est_a[2 * b + 1] = 0.0f;
            ec->err_a[2 * b] = x[2 * b];
            ec->err_a[2 * b + 1] = x[2 * b + 1];
        }
        ec->lev_a[band] = lx;
        code = ECHOCOMP_RESET;
    } else if (lf <= la) {
        *mix = *mix >= 0.875f ? 1.0f : *mix + 0.125f;
        if (la > DIVERGE * lf) {
            for (int b = lo; b < hi; b++) {
                if (stereo) {
                    for (int c = 0; c < ec->channels; c++)
                        memcpy(ec->adapt[c] + 2 * ec->offset[b], ec->fixed[c] + 2 * ec->offset[b],
                               2 * ec->taps[b] * sizeof(float));
                } else {
                    copy_filter(ec, b, ec->adapt[0], ec->fixed[0], ec->pend_fixed, -1.0f);
                    ec->pend[2 * b] = ec->pend[2 * b + 1] = 0.0f;
                }
            }
            memcpy(ec->est_a + 2 * lo, ec->est_f + 2 * lo, 2 * (hi - lo) * sizeof(float));
            memcpy(ec->err_a + 2 * lo, ec->err_f + 2 * lo, 2 * (hi - lo) * sizeof(float));
            ec->lev_a[band] = lf;
            code = ECHOCOMP_FIXED_TO_ADAPT;
        }
    } else {
        *mix = *mix <= 0.125f ? 0.0f : *mix - 0.125f;
        /* la > 0 implies lx > 0 here (la <= 4/3 lx). */
        float r = la > 0.0f ? fminf(0.875f, 1.0f - 0.5f * la / lx) : 0.875f;
        if (lf * r > la) {
            for (int b = lo; b < hi; b++) {
                if (stereo) {
                    for (int c = 0; c < ec->channels; c++)
                        memcpy(ec->fixed[c] + 2 * ec->offset[b], ec->adapt[c] + 2 * ec->offset[b],
                               2 * ec->taps[b] * sizeof(float));
                } else {
                    copy_filter(ec, b, ec->fixed[0], ec->adapt[0], ec->pend, 1.0f);
                }
            }
            memcpy(ec->est_f + 2 * lo, ec->est_a + 2 * lo, 2 * (hi - lo) * sizeof(float));
            memcpy(ec->err_f + 2 * lo, ec->err_a + 2 * lo, 2 * (hi - lo) * sizeof(float));
            ec->lev_f[band] = la;
            code = ECHOCOMP_ADAPT_TO_FIXED;
        }
    }
    ec->decision[band] = code;
    return code;
}

/* ---- one-channel frame ------------------------------------------------- */

/* Shifts the bin's delay line up by one slot and puts v into slot 0. */
static void push_bin(float* d, int taps, const float* v) {
    memmove(d + 2, d, 2 * (size_t)taps * sizeof(float));
    d[0] = v[0];
    d[1] = v[1];
}

/* The bin's adaptive (v) and fixed (w) estimates and their errors. */
static void store_estimates(echocomp* ec, int b, const float* x, float vr, float vi, float fr,
                            float fi) {
    ec->est_a[2 * b] = vr;
    ec->est_a[2 * b + 1] = vi;
    ec->est_f[2 * b] = fr;
    ec->est_f[2 * b + 1] = fi;
    ec->err_a[2 * b] = x[2 * b] - vr;
    ec->err_a[2 * b + 1] = x[2 * b + 1] - vi;
    ec->err_f[2 * b] = x[2 * b] - fr;
    ec->err_f[2 * b + 1] = x[2 * b + 1] - fi;
}

/* The sums of a one-channel bin over its taps: weighted energies of the
 * regressor now (s0) and one frame ago (s1), their lag-one correlation C,
 * the adaptive (v) and fixed (f) estimates, and the largest |A_k|^2. */
typedef struct mono_sums {
    float s0, s1, cr, ci, vr, vi, fr, fi, h;
} mono_sums;

#if AEC_SSE2
ECHOCOMP_INLINE __m128 sign_mask(int l0, int l1, int l2, int l3) {
    const int s = (int)0x80000000u;
    return _mm_castsi128_ps(_mm_set_epi32(l3 ? s : 0, l2 ? s : 0, l1 ? s : 0, l0 ? s : 0));
}

/* (re a d, im a d, re f d, im f d) for one tap, d = (dr, di) in the low half
 * of dn; conj flips the sign of the terms with the imaginary part of the
 * coefficient as the real estimate does for conj(A) D. */
ECHOCOMP_INLINE __m128 estimate_terms(__m128 dn, const float* a, const float* f, __m128 sign) {
    __m128 af = _mm_loadl_pi(_mm_setzero_ps(), (const __m64*)a);
    af = _mm_loadh_pi(af, (const __m64*)f);                            /* ar ai fr fi */
    const __m128 re = _mm_shuffle_ps(af, af, _MM_SHUFFLE(2, 2, 0, 0)); /* ar ar fr fr */
    const __m128 im = _mm_shuffle_ps(af, af, _MM_SHUFFLE(3, 3, 1, 1)); /* ai ai fi fi */
    const __m128 dd = _mm_movelh_ps(dn, dn);                           /* dr di dr di */
    const __m128 ds = _mm_shuffle_ps(dn, dn, _MM_SHUFFLE(0, 1, 0, 1)); /* di dr di dr */
    return _mm_add_ps(_mm_mul_ps(re, dd), _mm_xor_ps(_mm_mul_ps(im, ds), sign));
}
#endif

/* Pushes v into the bin's delay line d (as push_bin) and takes the sums
 * over the new line. */
static void mono_bin_sums(float* d, const float* v, const float* a, const float* f, const float* w,
                          int t, mono_sums* r) {
    float h = 0;
#if AEC_SSE2
    /* Lanes (s0, s1, cr, ci) and (vr, vi, fr, fi), each summed tap by tap.
     * The line moves up one slot on the way: prev holds the old value of
     * the slot below. */
    __m128 energy = _mm_setzero_ps(), est = _mm_setzero_ps();
    const __m128 neg_ci = sign_mask(0, 0, 0, 1), neg_est = sign_mask(1, 0, 1, 0);
    __m128 prev = _mm_loadl_pi(_mm_setzero_ps(), (const __m64*)v);
    for (int k = 0; k < t; k++) {
        const __m128 old = _mm_loadl_pi(_mm_setzero_ps(), (const __m64*)(d + 2 * k));
        _mm_storel_pi((__m64*)(d + 2 * k), prev);
        const __m128 dn = _mm_movelh_ps(prev, old); /* dr di nr ni of the new line */
        prev = old;
        const __m128 x1 = _mm_shuffle_ps(dn, dn, _MM_SHUFFLE(1, 0, 2, 0)); /* dr nr dr di */
        const __m128 y1 = _mm_shuffle_ps(dn, dn, _MM_SHUFFLE(2, 2, 2, 0)); /* dr nr nr nr */
        const __m128 x2 = _mm_shuffle_ps(dn, dn, _MM_SHUFFLE(0, 1, 3, 1)); /* di ni di dr */
        const __m128 y2 = _mm_shuffle_ps(dn, dn, _MM_SHUFFLE(3, 3, 3, 1)); /* di ni ni ni */
        const __m128 inner = _mm_add_ps(_mm_mul_ps(x1, y1), _mm_xor_ps(_mm_mul_ps(x2, y2), neg_ci));
        energy = _mm_add_ps(energy, _mm_mul_ps(_mm_set1_ps(w[k]), inner));
        est = _mm_add_ps(est, estimate_terms(dn, a + 2 * k, f + 2 * k, neg_est));
        const float ar = a[2 * k], ai = a[2 * k + 1];
        const float m = ar * ar + ai * ai;
        h = m > h ? m : h;
    }
    _mm_storel_pi((__m64*)(d + 2 * t), prev);
    float es[4], vs[4];
    _mm_storeu_ps(es, energy);
    _mm_storeu_ps(vs, est);
    r->s0 = es[0], r->s1 = es[1], r->cr = es[2], r->ci = es[3];
    r->vr = vs[0], r->vi = vs[1], r->fr = vs[2], r->fi = vs[3];
#else
    push_bin(d, t, v);
    float s0 = 0, s1 = 0, cr = 0, ci = 0, vr = 0, vi = 0, fr = 0, fi = 0;
    for (int k = 0; k < t; k++) {
        const float dr = d[2 * k], di = d[2 * k + 1], nr = d[2 * k + 2], ni = d[2 * k + 3];
        const float wk = w[k];
        s0 += wk * (dr * dr + di * di);
        s1 += wk * (nr * nr + ni * ni);
        cr += wk * (dr * nr + di * ni);
        ci += wk * (di * nr - dr * ni);
        const float ar = a[2 * k], ai = a[2 * k + 1];
        vr += ar * dr - ai * di;
        vi += ar * di + ai * dr;
        fr += f[2 * k] * dr - f[2 * k + 1] * di;
        fi += f[2 * k] * di + f[2 * k + 1] * dr;
        const float m = ar * ar + ai * ai;
        h = m > h ? m : h;
    }
    r->s0 = s0, r->s1 = s1, r->cr = cr, r->ci = ci;
    r->vr = vr, r->vi = vi, r->fr = fr, r->fi = fi;
#endif
    r->h = h;
}

/* What a frame's bins are estimated from. */
typedef struct frame_input {
    const float* ls[ECHOCOMP_MAX_CHANNELS]; /* full loudspeaker spectra */
    const float* x;                         /* microphone from bin 1 */
    float xgain;                            /* exchange gain */
} frame_input;

/* Step 2 of a frame for bin b: the regularisation. */
static void mono_regularise(echocomp* ec, int b, float xgain) {
    const float e2 = ec->err_re[b] * ec->err_re[b] + ec->err_im[b] * ec->err_im[b];
    ec->delta[b] =
        clampf((0.97f * ec->delta[b] + 0.0059999945f * e2) * xgain, ec->delta_min, ec->delta_max);
}

/* Steps 5 to 7 for bin b from its sums: energies, correlation, the pending
 * update's share, estimates and errors. Returns the largest |A_k|^2. */
static float mono_finish(echocomp* ec, int b, const float* x, const mono_sums* s) {
    const float dl = ec->delta[b];
    const float cr = s->cr, ci = s->ci;
    float vr = s->vr, vi = s->vi;
    ec->p0[b] = s->s0 + dl;
    ec->p1[b] = s->s1 + dl;
    ec->cross[2 * b] = cr;
    ec->cross[2 * b + 1] = ci;
    /* E = mu * C * Z: what the pending update adds to this frame's estimate. */
    const float zr = ec->pend[2 * b], zi = ec->pend[2 * b + 1];
    const float er = ec->mu * (cr * zr - ci * zi), ei = ec->mu * (cr * zi + ci * zr);
    ec->corr[2 * b] = er;
    ec->corr[2 * b + 1] = ei;
    vr += er;
    vi += ei;
    store_estimates(ec, b, x, vr, vi, s->fr, s->fi);
    return s->h;
}

#if AEC_SSE2
/* One slot of four bins' lines, s floats apart from p on, as real and
 * imaginary vectors, one bin per lane. (Bins of equal length lie
 * 2 (t + 1) floats apart.) */
ECHOCOMP_INLINE void gather4(const float* p, ptrdiff_t s, __m128* re, __m128* im) {
    __m128 lo = _mm_castsi128_ps(_mm_loadl_epi64((const __m128i*)p));
    lo = _mm_loadh_pi(lo, (const __m64*)(p + s));
    __m128 hi = _mm_castsi128_ps(_mm_loadl_epi64((const __m128i*)(p + 2 * s)));
    hi = _mm_loadh_pi(hi, (const __m64*)(p + 3 * s));
    *re = aec_real4(lo, hi);
    *im = aec_imag4(lo, hi);
}

static void lanes_out(__m128 v, float* out) {
    _mm_storeu_ps(out, v);
}

/* mono_bin_sums for bins b..b+3 of equal length t, one bin per lane: each
 * lane does the portable loop's operations in its order. The lines are
 * already pushed. */
static void mono_sums4(const echocomp* ec, int b, int t, mono_sums* r) {
    const int o = 2 * ec->offset[b];
    const ptrdiff_t s = 2 * (t + 1);
    const float *dl = ec->delay[0] + o, *ad = ec->adapt[0] + o, *fx = ec->fixed[0] + o;
    const float* wt = &ec->weights_by_tap[0][0][b];
    __m128 s0 = _mm_setzero_ps(), s1 = s0, cr = s0, ci = s0, vr = s0, vi = s0, fr = s0, fi = s0,
           h = s0;
    __m128 dr, di;
    gather4(dl, s, &dr, &di);
    /* |D_k|^2, the same operations for s0 at k as for s1 at k - 1. */
    __m128 mag = _mm_add_ps(_mm_mul_ps(dr, dr), _mm_mul_ps(di, di));
    for (int k = 0; k < t; k++) {
        __m128 nr, ni, ar, ai, xr, xi;
        gather4(dl + 2 * k + 2, s, &nr, &ni);
        gather4(ad + 2 * k, s, &ar, &ai);
        gather4(fx + 2 * k, s, &xr, &xi);
        const __m128 wk = _mm_loadu_ps(wt + k * AEC_PROCESSED_BINS);
        const __m128 mag_next = _mm_add_ps(_mm_mul_ps(nr, nr), _mm_mul_ps(ni, ni));
        s0 = _mm_add_ps(s0, _mm_mul_ps(wk, mag));
        s1 = _mm_add_ps(s1, _mm_mul_ps(wk, mag_next));
        mag = mag_next;
        cr = _mm_add_ps(cr, _mm_mul_ps(wk, _mm_add_ps(_mm_mul_ps(dr, nr), _mm_mul_ps(di, ni))));
        ci = _mm_add_ps(ci, _mm_mul_ps(wk, _mm_sub_ps(_mm_mul_ps(di, nr), _mm_mul_ps(dr, ni))));
        vr = _mm_add_ps(vr, _mm_sub_ps(_mm_mul_ps(ar, dr), _mm_mul_ps(ai, di)));
        vi = _mm_add_ps(vi, _mm_add_ps(_mm_mul_ps(ar, di), _mm_mul_ps(ai, dr)));
        fr = _mm_add_ps(fr, _mm_sub_ps(_mm_mul_ps(xr, dr), _mm_mul_ps(xi, di)));
        fi = _mm_add_ps(fi, _mm_add_ps(_mm_mul_ps(xr, di), _mm_mul_ps(xi, dr)));
        h = _mm_max_ps(_mm_add_ps(_mm_mul_ps(ar, ar), _mm_mul_ps(ai, ai)), h); /* m > h ? m : h */
        dr = nr;
        di = ni;
    }
    float v[9][4];
    lanes_out(s0, v[0]), lanes_out(s1, v[1]), lanes_out(cr, v[2]), lanes_out(ci, v[3]);
    lanes_out(vr, v[4]), lanes_out(vi, v[5]), lanes_out(fr, v[6]), lanes_out(fi, v[7]);
    lanes_out(h, v[8]);
    for (int j = 0; j < 4; j++) {
        r[j].s0 = v[0][j], r[j].s1 = v[1][j], r[j].cr = v[2][j], r[j].ci = v[3][j];
        r[j].vr = v[4][j], r[j].vi = v[5][j], r[j].fr = v[6][j], r[j].fi = v[7][j];
        r[j].h = v[8][j];
    }
}
#endif

/* Steps 2 to 7 of a frame for the band's bins lo..hi-1: regularisation,
 * delay line, weighted energies, estimates and errors. Returns the largest
 * |A_k|^2 of the band. Four bins of equal length go together where SSE2 is
 * there. */
static float mono_band_estimate(echocomp* ec, int lo, int hi, const frame_input* in) {
    const float* l0 = in->ls[0];
    float h = 0.0f;
    int b = lo;
    while (b < hi) {
#if AEC_SSE2
        if (b + 4 <= hi && ec->taps[b] == ec->taps[b + 3]) {
            const int t = ec->taps[b];
            for (int j = b; j < b + 4; j++) {
                (void)tap_weights(ec, 0, j);
                mono_regularise(ec, j, in->xgain);
                push_bin(ec->delay[0] + 2 * ec->offset[j], t, l0 + 2 * (j + 1));
            }
            mono_sums s[4];
            mono_sums4(ec, b, t, s);
            for (int j = 0; j < 4; j++) {
                const float hb = mono_finish(ec, b + j, in->x, &s[j]);
                h = hb > h ? hb : h;
            }
            b += 4;
            continue;
        }
#endif
        const int o = 2 * ec->offset[b];
        const float* w = tap_weights(ec, 0, b);
        mono_regularise(ec, b, in->xgain);
        mono_sums s;
        mono_bin_sums(ec->delay[0] + o, l0 + 2 * (b + 1), ec->adapt[0] + o, ec->fixed[0] + o, w,
                      ec->taps[b], &s);
        const float hb = mono_finish(ec, b, in->x, &s);
        h = hb > h ? hb : h;
        b++;
    }
    return h;
}

/* 1 / (P0 P1 - |C|^2). By Cauchy-Schwarz |C|^2 <= (P0 - delta)(P1 - delta),
 * so the determinant is at least delta (P0 + P1) - delta^2 > 0; rounding
 * with a narrowband loudspeaker signal (tones, DTMF) can push the computed
 * value below that bound, to zero or below, so it is floored there. */
static float inverse_determinant(float p0, float p1, float cr, float ci, float dl) {
    double det = (double)p0 * p1 - ((double)cr * cr + (double)ci * ci);
    const double lb = (double)dl * ((double)p0 + p1) - (double)dl * dl;
    if (!(det > lb))
        det = lb;
    return (float)(1.0 / det);
}

/* Second-order affine projection: applies the lag-one term now and keeps
 * the lag-zero term (Z) for the next frame, when the regressor has moved
 * one slot down. */
static void mono_adapt(echocomp* ec, int b, const float* w) {
    const int o = 2 * ec->offset[b], t = ec->taps[b];
    const float* d = ec->delay[0] + o;
    float* a = ec->adapt[0] + o;
    const float kr = ec->err_a[2 * b], ki = ec->err_a[2 * b + 1];
    const float jr = ec->err_f[2 * b], ji = ec->err_f[2 * b + 1];
    const float cr = ec->cross[2 * b], ci = ec->cross[2 * b + 1];
    const float p1 = ec->p1[b];
    ec->err_re[b] = kr;
    ec->err_im[b] = ki;
    const float inv = inverse_determinant(ec->p0[b], p1, cr, ci, ec->delta[b]);
    /* u = -conj(C) K inv + Z */
    const float ur = -(cr * kr + ci * ki) * inv + ec->pend[2 * b];
    const float ui = -(cr * ki - ci * kr) * inv + ec->pend[2 * b + 1];
    int k = 0;
#if AEC_SSE2
    /* Two taps at a time: re = ur nr + ui ni, im = (-ur) ni + ui nr. */
    const __m128 u1 = _mm_setr_ps(ur, -ur, ur, -ur), u2 = _mm_set1_ps(ui);
    for (; k + 4 <= t; k += 4) {
        const __m128 wv = _mm_loadu_ps(w + k);
        const __m128 n0 = _mm_loadu_ps(d + 2 * k + 2), n1 = _mm_loadu_ps(d + 2 * k + 6);
        const __m128 s0 = _mm_shuffle_ps(n0, n0, _MM_SHUFFLE(2, 3, 0, 1));
        const __m128 s1 = _mm_shuffle_ps(n1, n1, _MM_SHUFFLE(2, 3, 0, 1));
        const __m128 i0 = _mm_add_ps(_mm_mul_ps(u1, n0), _mm_mul_ps(u2, s0));
        const __m128 i1 = _mm_add_ps(_mm_mul_ps(u1, n1), _mm_mul_ps(u2, s1));
        _mm_storeu_ps(a + 2 * k,
                      _mm_add_ps(_mm_loadu_ps(a + 2 * k), _mm_mul_ps(_mm_unpacklo_ps(wv, wv), i0)));
        _mm_storeu_ps(a + 2 * k + 4, _mm_add_ps(_mm_loadu_ps(a + 2 * k + 4),
                                                _mm_mul_ps(_mm_unpackhi_ps(wv, wv), i1)));
    }
    for (; k + 2 <= t; k += 2) {
        const __m128 n = _mm_loadu_ps(d + 2 * k + 2);                    /* nr ni nr' ni' */
        const __m128 ns = _mm_shuffle_ps(n, n, _MM_SHUFFLE(2, 3, 0, 1)); /* ni nr ni' nr' */
        const __m128 inner = _mm_add_ps(_mm_mul_ps(u1, n), _mm_mul_ps(u2, ns));
        const __m128 wk = _mm_setr_ps(w[k], w[k], w[k + 1], w[k + 1]);
        _mm_storeu_ps(a + 2 * k, _mm_add_ps(_mm_loadu_ps(a + 2 * k), _mm_mul_ps(wk, inner)));
    }
#endif
    for (; k < t; k++) {
        const float nr = d[2 * k + 2], ni = d[2 * k + 3];
        a[2 * k] += w[k] * (ur * nr + ui * ni);
        a[2 * k + 1] += w[k] * (ui * nr - ur * ni);
    }
    const float q = p1 * inv;
    ec->pend[2 * b] = q * kr;
    ec->pend[2 * b + 1] = q * ki;
    ec->pend_fixed[2 * b] = q * jr;
    ec->pend_fixed[2 * b + 1] = q * ji;
}

static void mix_output(const echocomp* ec, int band, int lo, int hi, float* y) {
    const float f = ec->mix[band], g = 1.0f - f;
    for (int i = 2 * lo; i < 2 * hi; i++)
        y[i] = f * ec->est_f[i] + g * ec->est_a[i];
}

/* Per band: estimate (returns the largest |A_k|^2; brings the bins' tap
 * weights up to date); per bin: adapt (with those weights). */
typedef float (*band_estimate)(echocomp* ec, int lo, int hi, const frame_input* in);
typedef void (*bin_adapt)(echocomp* ec, int b);

/* The band loop shared by the one- and two-channel variants. */
static void run_frame(echocomp* ec, const frame_input* in, float* y, band_estimate estimate,
                      bin_adapt adapt) {
    const short* edges;
    const int bands = echocomp_bands(ec, &edges);
    int flag = 0, tail_done = 0;
    ec->coef_max_sq = 0.0f;
    for (int band = 0; band < bands; band++) {
        const int lo = edges[band], hi = edges[band + 1];
        maybe_estimate_tail(ec, band, lo, hi, &tail_done);
        const float h = estimate(ec, lo, hi, in);
        band_levels(ec, band, lo, hi, in->x);
        const int code = echocomp_decide(ec, band, in->x);
        for (int b = lo; b < hi; b++)
            adapt(ec, b);
        mix_output(ec, band, lo, hi, y);
        if (code == ECHOCOMP_ADAPT_TO_FIXED && h > ec->coef_max_sq) {
            ec->coef_max_sq = h;
            flag = 1;
        }
    }
    if (flag)
        ec->coef_max = sqrtf(ec->coef_max_sq);
}

static void mono_bin_adapt(echocomp* ec, int b) {
    mono_adapt(ec, b, ec->weights[0][b]);
}

void echocomp_process(echocomp* ec, const float* l0, float* y, const float* x, float xgain) {
    const frame_input in = {{l0, NULL}, x, xgain};
    run_frame(ec, &in, y, mono_band_estimate, mono_bin_adapt);
}

/* ---- two-channel frame ------------------------------------------------- */

/* Both delay lines, estimates sum(conj(A_c,k) D_c,k) and the weighted
 * loudspeaker energy N (kept in p0) for the NLMS step. */
static float stereo_bin_estimate(echocomp* ec, int b, const frame_input* in) {
    const int o = 2 * ec->offset[b], t = ec->taps[b];
    float norm = 0, h = 0;
#if AEC_SSE2
    __m128 est = _mm_setzero_ps(); /* vr vi fr fi */
    const __m128 neg = sign_mask(0, 1, 0, 1);
#else
    float vr = 0, vi = 0, fr = 0, fi = 0;
#endif
    for (int c = 0; c < ec->channels; c++) {
        float* d = ec->delay[c] + o;
        const float *a = ec->adapt[c] + o, *f = ec->fixed[c] + o;
        const float* w = tap_weights(ec, c, b);
        const float* v = in->ls[c] + 2 * (b + 1);
#if AEC_SSE2
        /* The line moves up one slot on the way (as push_bin). */
        __m128 prev = _mm_loadl_pi(_mm_setzero_ps(), (const __m64*)v);
        float pr = v[0], pi = v[1];
#else
        push_bin(d, t, v);
#endif
        for (int k = 0; k < t; k++) {
#if AEC_SSE2
            const float dr = pr, di = pi;
            pr = d[2 * k], pi = d[2 * k + 1];
            const __m128 cur = prev;
            prev = _mm_loadl_pi(_mm_setzero_ps(), (const __m64*)(d + 2 * k));
            _mm_storel_pi((__m64*)(d + 2 * k), cur);
#else
            const float dr = d[2 * k], di = d[2 * k + 1];
#endif
            norm += w[k] * (dr * dr + di * di);
            const float ar = a[2 * k], ai = a[2 * k + 1];
#if AEC_SSE2
            est = _mm_add_ps(est, estimate_terms(cur, a + 2 * k, f + 2 * k, neg));
#else
            vr += ar * dr + ai * di;
            vi += ar * di - ai * dr;
            fr += f[2 * k] * dr + f[2 * k + 1] * di;
            fi += f[2 * k] * di - f[2 * k + 1] * dr;
#endif
            const float m = ar * ar + ai * ai;
            h = m > h ? m : h;
        }
#if AEC_SSE2
        _mm_storel_pi((__m64*)(d + 2 * t), prev);
#endif
    }
#if AEC_SSE2
    float v[4];
    _mm_storeu_ps(v, est);
    const float vr = v[0], vi = v[1], fr = v[2], fi = v[3];
#endif
    ec->p0[b] = norm;
    store_estimates(ec, b, in->x, vr, vi, fr, fi);
    return h;
}

#if AEC_SSE2
/* stereo_bin_estimate for bins b..b+3 of equal length t, one bin per lane,
 * each lane in the portable loop's order; the lines are already pushed. */
static float stereo_estimate4(echocomp* ec, int b, int t, const frame_input* in) {
    const int o = 2 * ec->offset[b];
    const ptrdiff_t s = 2 * (t + 1);
    __m128 norm = _mm_setzero_ps(), vr = norm, vi = norm, fr = norm, fi = norm, h = norm;
    for (int c = 0; c < ec->channels; c++) {
        const float *dl = ec->delay[c] + o, *ad = ec->adapt[c] + o, *fx = ec->fixed[c] + o;
        const float* wt = &ec->weights_by_tap[c][0][b];
        for (int k = 0; k < t; k++) {
            __m128 dr, di, ar, ai, xr, xi;
            gather4(dl + 2 * k, s, &dr, &di);
            gather4(ad + 2 * k, s, &ar, &ai);
            gather4(fx + 2 * k, s, &xr, &xi);
            const __m128 wk = _mm_loadu_ps(wt + k * AEC_PROCESSED_BINS);
            norm = _mm_add_ps(norm,
                              _mm_mul_ps(wk, _mm_add_ps(_mm_mul_ps(dr, dr), _mm_mul_ps(di, di))));
            vr = _mm_add_ps(vr, _mm_add_ps(_mm_mul_ps(ar, dr), _mm_mul_ps(ai, di)));
            vi = _mm_add_ps(vi, _mm_sub_ps(_mm_mul_ps(ar, di), _mm_mul_ps(ai, dr)));
            fr = _mm_add_ps(fr, _mm_add_ps(_mm_mul_ps(xr, dr), _mm_mul_ps(xi, di)));
            fi = _mm_add_ps(fi, _mm_sub_ps(_mm_mul_ps(xr, di), _mm_mul_ps(xi, dr)));
            h = _mm_max_ps(_mm_add_ps(_mm_mul_ps(ar, ar), _mm_mul_ps(ai, ai)), h);
        }
    }
    float v[6][4];
    lanes_out(norm, v[0]), lanes_out(vr, v[1]), lanes_out(vi, v[2]);
    lanes_out(fr, v[3]), lanes_out(fi, v[4]), lanes_out(h, v[5]);
    float hmax = 0.0f;
    for (int j = 0; j < 4; j++) {
        ec->p0[b + j] = v[0][j];
        store_estimates(ec, b + j, in->x, v[1][j], v[2][j], v[3][j], v[4][j]);
        hmax = v[5][j] > hmax ? v[5][j] : hmax;
    }
    return hmax;
}
#endif

static float stereo_band_estimate(echocomp* ec, int lo, int hi, const frame_input* in) {
    float h = 0.0f;
    int b = lo;
    while (b < hi) {
        float hb;
#if AEC_SSE2
        if (b + 4 <= hi && ec->taps[b] == ec->taps[b + 3]) {
            const int t = ec->taps[b];
            for (int c = 0; c < ec->channels; c++)
                for (int j = b; j < b + 4; j++) {
                    (void)tap_weights(ec, c, j);
                    push_bin(ec->delay[c] + 2 * ec->offset[j], t, in->ls[c] + 2 * (j + 1));
                }
            hb = stereo_estimate4(ec, b, t, in);
            b += 4;
        } else
#endif
        {
            hb = stereo_bin_estimate(ec, b, in);
            b++;
        }
        h = hb > h ? hb : h;
    }
    return h;
}

/* A_c,k += w_c,k conj(K) D_c,k / (N + 1e-4) */
static void stereo_bin_adapt(echocomp* ec, int b) {
    const int o = 2 * ec->offset[b], t = ec->taps[b];
    const float kr = ec->err_a[2 * b], ki = ec->err_a[2 * b + 1];
    const float step = 1.0f / (ec->p0[b] + ec->stereo_reg);
    ec->err_re[b] = kr;
    ec->err_im[b] = ki;
    for (int c = 0; c < ec->channels; c++) {
        const float* d = ec->delay[c] + o;
        float* a = ec->adapt[c] + o;
        const float* w = ec->weights[c][b];
        int k = 0;
#if AEC_SSE2
        /* Two taps at a time: re = kr dr + ki di, im = kr di + (-ki) dr. */
        const __m128 k1 = _mm_set1_ps(kr), k2 = _mm_setr_ps(ki, -ki, ki, -ki);
        const __m128 sv = _mm_set1_ps(step);
        for (; k + 4 <= t; k += 4) {
            /* s = w step per tap, as the scalar form has it. */
            const __m128 ws = _mm_mul_ps(_mm_loadu_ps(w + k), sv);
            const __m128 d0 = _mm_loadu_ps(d + 2 * k), d1 = _mm_loadu_ps(d + 2 * k + 4);
            const __m128 x0 = _mm_shuffle_ps(d0, d0, _MM_SHUFFLE(2, 3, 0, 1));
            const __m128 x1 = _mm_shuffle_ps(d1, d1, _MM_SHUFFLE(2, 3, 0, 1));
            const __m128 i0 = _mm_add_ps(_mm_mul_ps(k1, d0), _mm_mul_ps(k2, x0));
            const __m128 i1 = _mm_add_ps(_mm_mul_ps(k1, d1), _mm_mul_ps(k2, x1));
            _mm_storeu_ps(a + 2 * k, _mm_add_ps(_mm_loadu_ps(a + 2 * k),
                                                _mm_mul_ps(_mm_unpacklo_ps(ws, ws), i0)));
            _mm_storeu_ps(a + 2 * k + 4, _mm_add_ps(_mm_loadu_ps(a + 2 * k + 4),
                                                    _mm_mul_ps(_mm_unpackhi_ps(ws, ws), i1)));
        }
        for (; k + 2 <= t; k += 2) {
            const __m128 dv = _mm_loadu_ps(d + 2 * k);                         /* dr di dr' di' */
            const __m128 ds = _mm_shuffle_ps(dv, dv, _MM_SHUFFLE(2, 3, 0, 1)); /* di dr di' dr' */
            const __m128 inner = _mm_add_ps(_mm_mul_ps(k1, dv), _mm_mul_ps(k2, ds));
            const float s0 = w[k] * step, s1 = w[k + 1] * step;
            const __m128 s = _mm_setr_ps(s0, s0, s1, s1);
            _mm_storeu_ps(a + 2 * k, _mm_add_ps(_mm_loadu_ps(a + 2 * k), _mm_mul_ps(s, inner)));
        }
#endif
        for (; k < t; k++) {
            const float dr = d[2 * k], di = d[2 * k + 1], s = w[k] * step;
            a[2 * k] += s * (kr * dr + ki * di);
            a[2 * k + 1] += s * (kr * di - ki * dr);
        }
    }
}

/* The NLMS step has a fixed regularisation: the exchange gain is not used. */
void echocomp_process_stereo(echocomp* ec, const float* l0, const float* l1, float* y,
                             const float* x, float xgain) {
    const frame_input in = {{l0, l1}, x, xgain};
    run_frame(ec, &in, y, stereo_band_estimate, stereo_bin_adapt);
}

/* ---- delay changes and echo gain --------------------------------------- */

void echocomp_shift_delay_from(echocomp* ec, const echocomp_history* src, int change) {
    if (change == 0)
        return;
    const int n = change > 0 ? change : -change;
    float *dl = ec->delay[0], *ad = ec->adapt[0], *fx = ec->fixed[0];
    if (change > 0) {
        /* The delay shrank: the n spectra that now precede the newest one in
         * the line go in oldest first; the filters move n taps later. */
        float spec[AEC_SPECTRUM_FLOATS];
        for (int i = 0; i < n; i++) {
            src->fetch(src->ctx, spec, n, i);
            for (int b = 0; b < AEC_PROCESSED_BINS; b++)
                push_bin(dl + 2 * ec->offset[b], ec->taps[b], spec + 2 * (b + 1));
        }
        for (int b = 0; b < AEC_PROCESSED_BINS; b++) {
            const int o = 2 * ec->offset[b], t = ec->taps[b];
            if (t <= n)
                continue;
            const size_t keep = 2 * (size_t)(t - n) * sizeof(float);
            memmove(ad + o + 2 * n, ad + o, keep);
            memmove(fx + o + 2 * n, fx + o, keep);
            memset(ad + o, 0, 2 * (size_t)n * sizeof(float));
            memset(fx + o, 0, 2 * (size_t)n * sizeof(float));
        }
    } else {
        /* The delay grew: everything moves n taps earlier and the line's end
         * is refilled from the history. */
        for (int b = 0; b < AEC_PROCESSED_BINS; b++) {
            const int o = 2 * ec->offset[b], t = ec->taps[b];
            if (t <= n)
                continue;
            const size_t keep = 2 * (size_t)(t - n) * sizeof(float);
            memmove(ad + o, ad + o + 2 * n, keep);
            memmove(fx + o, fx + o + 2 * n, keep);
            memmove(dl + o, dl + o + 2 * n, keep);
            memset(ad + o + 2 * (t - n), 0, 2 * (size_t)n * sizeof(float));
            memset(fx + o + 2 * (t - n), 0, 2 * (size_t)n * sizeof(float));
            for (int j = 0; j < n; j++)
                src->fetch_bin(src->ctx, dl + o + 2 * (t - n + j), change, t, b + 1, j);
        }
    }
    for (int b = 0; b < AEC_PROCESSED_BINS; b++) {
        const int o = 2 * ec->offset[b], t = ec->taps[b];
        if (t > n)
            continue;
        const size_t all = 2 * (size_t)t * sizeof(float);
        memset(ad + o, 0, all);
        memset(fx + o, 0, all);
        memset(dl + o, 0, all);
    }
}

static void history_fetch(const void* ctx, float* dst, int a, int b) {
    delayEstimation_fetch(ctx, dst, a, b);
}

static void history_fetch_bin(const void* ctx, float* dst, int a, int b, int bin, int c) {
    delayEstimation_fetch_bin(ctx, dst, a, b, bin, c);
}

void echocomp_shift_delay(echocomp* ec, const delayEstimation* de, int change) {
    const echocomp_history src = {de, history_fetch, history_fetch_bin};
    echocomp_shift_delay_from(ec, &src, change);
}

float echocomp_echo_gain(echocomp* ec, float scale, float ls_gain) {
    float q = ec->coef_max / (scale * (ls_gain >= 1e-7f ? ls_gain : 1.0f));
    if (!(q <= 100.0f))
        q = 100.0f;
    const float diff = q - ec->gain_state;
    ec->gain_state += (q > ec->gain_state ? 0.08f : 0.02f) * diff;
    return ec->gain_state;
}
