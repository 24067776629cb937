/* Exchange handling: loudspeaker band histories and the microphone-side
 * residual/loudspeaker correlation that yields the exchange gain. */
#include "exchndl.h"

#include "aec_frame.h"
#include "audio_settings.h"

#include <math.h>

#define EXCH_SMOOTH_OLD 0.9375f
#define EXCH_SMOOTH_NEW 0.0625f
/* Loudspeaker band energy at or below this counts as silence. */
#define SILENT_ENERGY 3.8146973e-6f

struct lsexchndl {
    short write_slot;   /* slot of the next band spectrum */
    short energy_index; /* slot of the latest energy */
    float energies[EXCHNDL_LAGS];
    float band[EXCHNDL_LAGS][EXCHNDL_BAND_FLOATS];
};

struct micexchndl {
    int channels;
    float gain;       /* exchange gain x */
    float mic_energy; /* smoothed band energy of X */
    float res_energy; /* smoothed band energy of X - Y */
    float decision;   /* 1 = no echo in the residual, 0 = echo */
    float smoothed;
    short slot; /* history slot of lag 0 */
    float corr[EXCHNDL_MAX_CHANNELS][EXCHNDL_LAGS][EXCHNDL_BAND_FLOATS];
};

lsexchndl* lsexchndl_create(void) {
    lsexchndl* ls = aec_aligned_calloc(sizeof *ls);
    if (!ls)
        audio_log(AUDIO_LOG_FAILURE, "lsexchndl_create: Could not allocate lsexchndl buffer");
    return ls;
}

void lsexchndl_init(lsexchndl* ls) {
    ls->write_slot = 0;
    ls->energy_index = EXCHNDL_LAGS - 1;
    for (int m = 0; m < EXCHNDL_LAGS; m++) {
        ls->energies[m] = 0.0f;
        for (int i = 0; i < EXCHNDL_BAND_FLOATS; i++)
            ls->band[m][i] = 0.0f;
    }
}

void lsexchndl_process(lsexchndl* ls, const float* l, float gain) {
    float* v = ls->band[ls->write_slot];
    float e = 0.0f;
    for (int i = 0; i < EXCHNDL_BAND_FLOATS; i++) {
        v[i] = l[EXCHNDL_FIRST_FLOAT + i] * gain;
        e += v[i] * v[i];
    }
    int n = (ls->energy_index + 1) % EXCHNDL_LAGS;
    ls->energies[n] = EXCH_SMOOTH_NEW * e + EXCH_SMOOTH_OLD * ls->energies[ls->energy_index];
    ls->energy_index = (short)n;
    ls->write_slot = (short)((ls->write_slot + 1) % EXCHNDL_LAGS);
}

float lsexchndl_energy(const lsexchndl* ls) {
    return ls->energies[ls->energy_index];
}

void lsexchndl_free(lsexchndl* ls) {
    aec_aligned_free(ls);
}

micexchndl* micexchndl_create(void) {
    micexchndl* mic = aec_aligned_calloc(sizeof *mic);
    if (!mic)
        audio_log(AUDIO_LOG_FAILURE, "micexchndl_create: Could not allocate micexchndl buffer");
    return mic;
}

void micexchndl_init(micexchndl* mic, int channels) {
    if (channels < 1)
        channels = 1;
    if (channels > EXCHNDL_MAX_CHANNELS)
        channels = EXCHNDL_MAX_CHANNELS;
    mic->channels = channels;
    mic->gain = 1.0f;
    mic->mic_energy = mic->res_energy = 0.0f;
    mic->decision = mic->smoothed = 1.0f;
    mic->slot = 0;
    for (int c = 0; c < EXCHNDL_MAX_CHANNELS; c++)
        for (int l = 0; l < EXCHNDL_LAGS; l++)
            for (int i = 0; i < EXCHNDL_BAND_FLOATS; i++)
                mic->corr[c][l][i] = 0.0f;
}

void micexchndl_process(const lsexchndl* const* histories, micexchndl* mic, const float* x,
                        const float* y) {
    float r[EXCHNDL_BAND_FLOATS];
    float ex = 0.0f, er = 0.0f;
    for (int i = 0; i < EXCHNDL_BAND_FLOATS; i++) {
        float xv = x[EXCHNDL_FIRST_FLOAT + i];
        r[i] = xv - y[EXCHNDL_FIRST_FLOAT + i];
        ex += xv * xv;
        er += r[i] * r[i];
    }
    mic->mic_energy = EXCH_SMOOTH_OLD * mic->mic_energy + EXCH_SMOOTH_NEW * ex;
    mic->res_energy = EXCH_SMOOTH_OLD * mic->res_energy + EXCH_SMOOTH_NEW * er;

    /* Cross-spectra residual x conj(loudspeaker) at every lag. */
    for (int c = 0; c < mic->channels; c++) {
        for (int l = 0; l < EXCHNDL_LAGS; l++) {
            const float* s = histories[c]->band[(mic->slot - l + EXCHNDL_LAGS) % EXCHNDL_LAGS];
            float* corr = mic->corr[c][l];
            for (int i = 0; i < EXCHNDL_BAND_FLOATS; i += 2) {
                float re = r[i] * s[i] + r[i + 1] * s[i + 1];
                float im = s[i] * r[i + 1] - s[i + 1] * r[i];
                corr[i] = EXCH_SMOOTH_OLD * corr[i] + EXCH_SMOOTH_NEW * re;
                corr[i + 1] = EXCH_SMOOTH_OLD * corr[i + 1] + EXCH_SMOOTH_NEW * im;
            }
        }
    }
    mic->slot = (short)((mic->slot + 1) % EXCHNDL_LAGS);

    /* Hysteresis: after a clean frame the correlation must be large against
     * the microphone energy, after an echo frame only against the residual. */
    float t = mic->decision == 1.0f ? -0.375f * mic->mic_energy : -0.0625f * mic->res_energy;
    int echo = 0;
    for (int c = 0; c < mic->channels; c++) {
        const lsexchndl* h = histories[c];
        float p0 = h->energies[h->energy_index] - SILENT_ENERGY;
        float p1 = 0.0f;
        for (int m = 0; m < EXCHNDL_LAGS; m++) {
            float a = 0.0f;
            for (int i = 0; i < EXCHNDL_BAND_FLOATS; i++)
                a += fabsf(mic->corr[c][m][i]);
            float em = h->energies[(h->energy_index - m + EXCHNDL_LAGS) % EXCHNDL_LAGS];
            float q = a * a + t * em;
            if (q > 0.0f)
                p1 += q;
        }
        if (p0 > 0.0f && p1 > 0.0f)
            echo = 1;
    }
    mic->decision = echo ? 0.0f : 1.0f;
    mic->smoothed = 0.25f * mic->decision + 0.75f * mic->smoothed;
    mic->gain = mic->smoothed;
}

float micexchndl_gain(const micexchndl* mic) {
    return mic->gain;
}

void micexchndl_free(micexchndl* mic) {
    aec_aligned_free(mic);
}
