/* ITU-T G.729 Annex B voice-activity detection: LP analysis front end and
 * the multi-boundary decision with its smoothing and noise statistics. */
#include "g729b_vad.h"

#include <float.h>
#include <glib.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#define WINDOW 240    /* analysis window: 120 past, 80 current, 40 ahead */
#define NP 12         /* autocorrelation order used by the detector */
#define INIT_FRAME 32 /* frames of initial mean estimation */
#define INIT_COUNT 20 /* first step of the noise-update schedule */
#define ZC_START 120  /* zero crossings over the frame being coded */
#define ZC_END 200
#define ENERGY_FLOOR 21.0f /* dB; quieter frames are always noise */
#define SD_UPDATE 0.002532959f
#define GRID_POINTS 50

struct G729bVad {
    float history[WINDOW];
    float old_a[G729B_ORDER + 1];
    float old_k[G729B_ORDER];
    float old_lsp[G729B_ORDER];
    float k[G729B_ORDER];
    int frame_count;
    int past_vad, ppast_vad;

    /* Background-noise statistics. */
    float mean_lsf[G729B_ORDER];
    float mean_e, mean_se, mean_sle, mean_szc;
    float prev_energy;
    float min, prev_min, next_min;
    float min_buffer[16];
    int count_sil, count_update, count_ext, less_count;
    int flag;
};

/* Hybrid analysis window, lag window and grid, computed once. */
static float window_table[WINDOW];
static float lag_table[NP + 1];
static float grid_table[GRID_POINTS + 1];

/* Autocorrelation at lags 0 .. 12 of the impulse response of the 1 kHz
 * low-pass filter that gives the low-band energy. */
static const float lbf_corr[NP + 1] = {0.24017939691329f,  0.21398822343783f,  0.14767692339633f,
                                       0.07018811903116f,  0.00980856433051f,  -0.02015934721195f,
                                       -0.02388269958005f, -0.01480076155002f, -0.00503292155509f,
                                       0.00012141366508f,  0.00119354245231f,  0.00065908718613f,
                                       0.00015015782285f};

static const float initial_lsp[G729B_ORDER] = {0.9595f,  0.8413f,  0.6549f,  0.4154f,  0.1423f,
                                               -0.1423f, -0.4154f, -0.6549f, -0.8413f, -0.9595f};

static void compute_tables(void) {
    const double pi = 3.14159265358979323846;
    for (int n = 0; n < 200; n++)
        window_table[n] = (float)(0.54 - 0.46 * cos(2.0 * pi * n / 399.0));
    for (int n = 200; n < WINDOW; n++)
        window_table[n] = (float)cos(2.0 * pi * (n - 200) / 159.0);
    /* Gaussian lag window of 60 Hz bandwidth; r(0) gets the 40 dB
     * white-noise correction. */
    lag_table[0] = 1.0001f;
    for (int k = 1; k <= NP; k++) {
        const double w = 2.0 * pi * 60.0 * k / 8000.0;
        lag_table[k] = (float)exp(-0.5 * w * w);
    }
    for (int i = 0; i <= GRID_POINTS; i++)
        grid_table[i] = (float)cos(pi * i / GRID_POINTS);
    grid_table[0] = 0.9999390f;
    grid_table[GRID_POINTS] = -0.9999390f;
}

static void init_tables(void) {
    static gsize once = 0;
    if (g_once_init_enter(&once)) {
        compute_tables();
        g_once_init_leave(&once, 1);
    }
}

G729bVad* g729b_vad_create(void) {
    G729bVad* vad = malloc(sizeof *vad);
    if (vad != NULL)
        g729b_vad_reset(vad);
    return vad;
}

void g729b_vad_free(G729bVad* vad) {
    free(vad);
}

void g729b_vad_reset(G729bVad* vad) {
    init_tables();
    memset(vad, 0, sizeof *vad);
    vad->old_a[0] = 1.0f;
    memcpy(vad->old_lsp, initial_lsp, sizeof initial_lsp);
    vad->past_vad = G729B_VOICE;
    vad->ppast_vad = G729B_VOICE;
    vad->min = FLT_MAX;
    vad->prev_min = FLT_MAX;
    vad->next_min = FLT_MAX;
    vad->flag = 1;
}

const float* g729b_vad_reflection(const G729bVad* vad) {
    return vad->k;
}

float g729b_vad_noise_energy(const G729bVad* vad) {
    return vad->mean_se;
}

int g729b_vad_frame_count(const G729bVad* vad) {
    return vad->frame_count;
}

int g729b_levinson(const float* r, float* a, float* k) {
    if (!(r[0] > 0.0f))
        return -1;
    a[0] = 1.0f;
    for (int i = 1; i <= G729B_ORDER; i++)
        a[i] = 0.0f;
    double err = r[0];
    for (int i = 1; i <= G729B_ORDER; i++) {
        double s = 0.0;
        for (int j = 0; j < i; j++)
            s += (double)r[i - j] * a[j];
        const double ki = -s / err;
        if (!(fabs(ki) < 0.9995))
            return -1;
        for (int j = 1; j <= i / 2; j++) {
            const float lo = a[j];
            const float hi = a[i - j];
            a[j] = (float)(lo + ki * hi);
            if (j != i - j)
                a[i - j] = (float)(hi + ki * lo);
        }
        a[i] = (float)ki;
        k[i - 1] = (float)ki;
        err *= 1.0 - ki * ki;
    }
    return 0;
}

/* Chebyshev series of a fifth-order sum or difference polynomial at x. */
static float chebyshev(float x, const float* f) {
    const float x2 = 2.0f * x;
    float b2 = 1.0f;
    float b1 = x2 + f[1];
    for (int i = 2; i < 5; i++) {
        const float b0 = x2 * b1 - b2 + f[i];
        b2 = b1;
        b1 = b0;
    }
    return x * b1 - b2 + 0.5f * f[5];
}

int g729b_lpc_to_lsp(const float* a, float* lsp) {
    init_tables();
    /* F1(z) = (A(z) + z^-11 A(1/z)) / (1 + 1/z), F2(z) = (A(z) - z^-11
     * A(1/z)) / (1 - 1/z); their roots alternate on the unit circle. */
    float f1[6], f2[6];
    f1[0] = 1.0f;
    f2[0] = 1.0f;
    for (int i = 0; i < 5; i++) {
        f1[i + 1] = a[i + 1] + a[G729B_ORDER - i] - f1[i];
        f2[i + 1] = a[i + 1] - a[G729B_ORDER - i] + f2[i];
    }
    const float* coef = f1;
    int found = 0;
    float xlow = grid_table[0];
    float ylow = chebyshev(xlow, coef);
    for (int j = 1; found < G729B_ORDER && j <= GRID_POINTS; j++) {
        float xhigh = xlow;
        float yhigh = ylow;
        xlow = grid_table[j];
        ylow = chebyshev(xlow, coef);
        if (ylow * yhigh > 0.0f)
            continue;
        /* Four bisections, then linear interpolation. */
        for (int i = 0; i < 4; i++) {
            const float xmid = 0.5f * (xlow + xhigh);
            const float ymid = chebyshev(xmid, coef);
            if (ylow * ymid <= 0.0f) {
                yhigh = ymid;
                xhigh = xmid;
            } else {
                ylow = ymid;
                xlow = xmid;
            }
        }
        float x = xlow;
        if (yhigh != ylow)
            x = xlow - ylow * (xhigh - xlow) / (yhigh - ylow);
        lsp[found++] = x;
        coef = (coef == f1) ? f2 : f1;
        xlow = x;
        ylow = chebyshev(xlow, coef);
    }
    return found == G729B_ORDER ? 0 : -1;
}

/* The multi-boundary initial decision over the differences between the
 * frame's parameters and their background-noise means. */
static int make_decision(float dsle, float dse, float sd, float dszc) {
    /* spectral distortion against zero crossings */
    if (sd > 0.00175f * dszc + 0.00085f)
        return G729B_VOICE;
    if (sd > -0.004545455f * dszc + 0.001159091f)
        return G729B_VOICE;
    /* full-band energy against zero crossings */
    if (dse < -25.0f * dszc - 5.0f)
        return G729B_VOICE;
    if (dse < 20.0f * dszc - 6.0f)
        return G729B_VOICE;
    if (dse < -4.7f)
        return G729B_VOICE;
    /* full-band energy against spectral distortion */
    if (dse < 8800.0f * sd - 12.2f)
        return G729B_VOICE;
    if (sd > 0.0009f)
        return G729B_VOICE;
    /* The boundaries of the low-band group against zero crossings are
     * drawn, as in the published detector, on the full-band difference. */
    if (dse < 25.0f * dszc - 7.0f)
        return G729B_VOICE;
    if (dse < -29.09091f * dszc - 4.8182f)
        return G729B_VOICE;
    if (dse < -5.3f)
        return G729B_VOICE;
    /* low-band energy against spectral distortion */
    if (dsle < 14000.0f * sd - 15.5f)
        return G729B_VOICE;
    /* low-band against full-band energy */
    if (dsle > 0.928571f * dse + 1.14285f)
        return G729B_VOICE;
    if (dsle < -1.5f * dse - 9.0f)
        return G729B_VOICE;
    if (dsle < 0.714285f * dse - 2.1428571f)
        return G729B_VOICE;
    return G729B_NOISE;
}

/* Tracks the minimum frame energy over the last 128 frames in 16 blocks of
 * eight. */
static void update_minimum(G729bVad* v, float energy) {
    const int n = v->frame_count;
    if (n < 129) {
        if (energy < v->min) {
            v->min = energy;
            v->prev_min = energy;
        }
        if (n % 8 == 0) {
            v->min_buffer[n / 8 - 1] = v->min;
            v->min = FLT_MAX;
        }
    }
    if (n % 8 == 0) {
        v->prev_min = v->min_buffer[0];
        for (int i = 1; i < 16; i++)
            if (v->min_buffer[i] < v->prev_min)
                v->prev_min = v->min_buffer[i];
    }
    if (n >= 129) {
        if (n % 8 == 1) {
            v->min = v->prev_min;
            v->next_min = FLT_MAX;
        }
        if (energy < v->min)
            v->min = energy;
        if (energy < v->next_min)
            v->next_min = energy;
        if (n % 8 == 0) {
            memmove(v->min_buffer, v->min_buffer + 1, 15 * sizeof v->min_buffer[0]);
            v->min_buffer[15] = v->next_min;
            v->prev_min = v->min_buffer[0];
            for (int i = 1; i < 16; i++)
                if (v->min_buffer[i] < v->prev_min)
                    v->prev_min = v->min_buffer[i];
        }
    }
}

static int decide(G729bVad* v, float rc, const float* lsf, const float* r) {
    const int n = v->frame_count;
    const float energy = 10.0f * log10f(r[0] / (float)WINDOW + 1e-30f);

    double low = 0.0;
    for (int i = 1; i <= NP; i++)
        low += (double)r[i] * lbf_corr[i];
    low = (double)r[0] * lbf_corr[0] + 2.0 * low;
    if (low < 0.0)
        low = 0.0;
    const float e_low = 10.0f * log10f((float)(low / WINDOW) + 1e-30f);

    float sd = 0.0f;
    for (int i = 0; i < G729B_ORDER; i++) {
        const float d = lsf[i] - v->mean_lsf[i];
        sd += d * d;
    }

    int crossings = 0;
    for (int i = ZC_START; i < ZC_END; i++)
        if (v->history[i] * v->history[i + 1] < 0.0f)
            crossings++;
    const float zc = crossings / 80.0f;

    update_minimum(v, energy);

    int marker = G729B_VOICE;
    if (n <= INIT_FRAME) {
        if (energy < ENERGY_FLOOR) {
            v->less_count++;
            marker = G729B_NOISE;
        } else {
            const float count = (float)(n - v->less_count);
            v->mean_e = (v->mean_e * (count - 1.0f) + energy) / count;
            v->mean_szc = (v->mean_szc * (count - 1.0f) + zc) / count;
            for (int i = 0; i < G729B_ORDER; i++)
                v->mean_lsf[i] = (v->mean_lsf[i] * (count - 1.0f) + lsf[i]) / count;
        }
    }
    if (n < INIT_FRAME) {
        v->prev_energy = energy;
        return marker;
    }

    if (n == INIT_FRAME) {
        v->mean_se = v->mean_e - 10.0f;
        v->mean_sle = v->mean_e - 12.0f;
    }
    if (energy < ENERGY_FLOOR)
        marker = G729B_NOISE;
    else
        marker = make_decision(v->mean_sle - e_low, v->mean_se - energy, sd, v->mean_szc - zc);

    /* Smoothing: energy well above the noise after voice stays voice; a
     * short run of steady frames after two voice frames is extended. */
    int v_flag = 0;
    if (v->past_vad == G729B_VOICE && marker == G729B_NOISE && energy > v->mean_se + 2.0f &&
        energy > ENERGY_FLOOR) {
        marker = G729B_VOICE;
        v_flag = 1;
    }
    if (v->flag == 1) {
        if (v->ppast_vad == G729B_VOICE && v->past_vad == G729B_VOICE && marker == G729B_NOISE &&
            fabsf(v->prev_energy - energy) <= 3.0f) {
            v->count_ext++;
            marker = G729B_VOICE;
            v_flag = 1;
            if (v->count_ext <= 4) {
                v->flag = 1;
            } else {
                v->flag = 0;
                v->count_ext = 0;
            }
        }
    } else {
        v->flag = 1;
    }
    if (marker == G729B_NOISE)
        v->count_sil++;
    if (marker == G729B_VOICE && v->count_sil > 10 && energy - v->prev_energy <= 3.0f) {
        marker = G729B_NOISE;
        v->count_sil = 0;
    }
    if (marker == G729B_VOICE)
        v->count_sil = 0;
    if (energy < v->mean_se + 3.0f && n > 128 && !v_flag && rc < 0.6f)
        marker = G729B_NOISE;

    /* Background-noise update, faster at first. */
    if (energy < v->mean_se + 3.0f && rc < 0.75f && sd < SD_UPDATE) {
        v->count_update++;
        float coef, coef_zc, coef_sd;
        if (v->count_update < INIT_COUNT) {
            coef = 0.75f, coef_zc = 0.8f, coef_sd = 0.6f;
        } else if (v->count_update < INIT_COUNT + 10) {
            coef = 0.95f, coef_zc = 0.92f, coef_sd = 0.65f;
        } else if (v->count_update < INIT_COUNT + 20) {
            coef = 0.97f, coef_zc = 0.94f, coef_sd = 0.70f;
        } else if (v->count_update < INIT_COUNT + 30) {
            coef = 0.99f, coef_zc = 0.96f, coef_sd = 0.75f;
        } else if (v->count_update < INIT_COUNT + 40) {
            coef = 0.995f, coef_zc = 0.99f, coef_sd = 0.75f;
        } else {
            coef = 0.995f, coef_zc = 0.998f, coef_sd = 0.75f;
        }
        for (int i = 0; i < G729B_ORDER; i++)
            v->mean_lsf[i] = coef_sd * v->mean_lsf[i] + (1.0f - coef_sd) * lsf[i];
        v->mean_se = coef * v->mean_se + (1.0f - coef) * energy;
        v->mean_sle = coef * v->mean_sle + (1.0f - coef) * e_low;
        v->mean_szc = coef_zc * v->mean_szc + (1.0f - coef_zc) * zc;
    }
    if (n > 128 && ((v->mean_se < v->min && sd < SD_UPDATE) || v->mean_se > v->min + 10.0f)) {
        v->mean_se = v->min;
        v->count_update = 0;
    }
    v->prev_energy = energy;
    return marker;
}

int g729b_vad_process(G729bVad* v, const int16_t frame[G729B_FRAME]) {
    v->frame_count = v->frame_count == 32767 ? 256 : v->frame_count + 1;
    for (int i = 0; i < G729B_FRAME; i++)
        v->history[WINDOW - G729B_FRAME + i] = frame[i];

    /* Windowed autocorrelation and lag window. */
    float windowed[WINDOW];
    for (int i = 0; i < WINDOW; i++)
        windowed[i] = v->history[i] * window_table[i];
    float r[NP + 1];
    for (int k = 0; k <= NP; k++) {
        double s = 0.0;
        for (int i = k; i < WINDOW; i++)
            s += (double)windowed[i] * windowed[i - k];
        r[k] = (float)s;
    }
    if (r[0] < 1.0f)
        r[0] = 1.0f;
    for (int k = 0; k <= NP; k++)
        r[k] *= lag_table[k];

    /* Prediction; an unstable recursion keeps the previous frame's. */
    float a[G729B_ORDER + 1];
    float k[G729B_ORDER];
    if (g729b_levinson(r, a, k) == 0) {
        memcpy(v->old_a, a, sizeof a);
        memcpy(v->old_k, k, sizeof k);
    } else {
        memcpy(a, v->old_a, sizeof a);
        memcpy(k, v->old_k, sizeof k);
    }
    memcpy(v->k, k, sizeof k);

    float lsp[G729B_ORDER];
    if (g729b_lpc_to_lsp(a, lsp) == 0)
        memcpy(v->old_lsp, lsp, sizeof lsp);
    else
        memcpy(lsp, v->old_lsp, sizeof lsp);
    float lsf[G729B_ORDER];
    for (int i = 0; i < G729B_ORDER; i++)
        lsf[i] = acosf(fmaxf(-1.0f, fminf(1.0f, lsp[i]))) / (2.0f * 3.14159265f);

    const int marker = decide(v, k[1], lsf, r);
    v->ppast_vad = v->past_vad;
    v->past_vad = marker;

    memmove(v->history, v->history + G729B_FRAME, (WINDOW - G729B_FRAME) * sizeof v->history[0]);
    return marker;
}
