/* Loudspeaker limiter with a 240-sample look-ahead. */
#include "lslimiter.h"

#include "aec_frame.h"
#include "audio_settings.h"

#include <math.h>

#define HOLD_SAMPLES 1200    /* 25 ms before the envelope may fall */
#define RELEASE 0.00041667f  /* envelope release, 2400 samples */
#define RECOVER 0.00041667f  /* gain rising */
#define ATTACK 0.0130895823f /* gain falling */

struct Lslimiter {
    float clip;     /* output bound +-M */
    int hold;       /* samples left before the envelope may fall */
    float env;      /* peak envelope of the input */
    float gain;     /* smoothed gain */
    float headroom; /* echo-dependent threshold factor */
    float echo_factor;
    float threshold_factor;
    float scratch[AEC_FRAME_LEN];
};

Lslimiter* lslimiter_create(void) {
    Lslimiter* lim = aec_aligned_calloc(sizeof *lim);
    if (!lim)
        audio_log(AUDIO_LOG_FAILURE, "Could not allocate Lslimiter struct");
    return lim;
}

void lslimiter_init(Lslimiter* lim) {
    lim->clip = 1.0f;
    lim->hold = 0;
    lim->env = 0.0f;
    lim->gain = 1.0f;
    lim->headroom = 0.6f;
    lim->echo_factor = 1.0f;
    lim->threshold_factor = 1.0f;
}

float lslimiter_threshold(const Lslimiter* lim, float echo_gain) {
    float t =
        (echo_gain > 1e-35f ? 1.0f / echo_gain : 9.9999994e34f) * lim->echo_factor * lim->headroom;
    float c = 0.89f * lim->clip * lim->threshold_factor;
    return t < c ? t : c;
}

float lslimiter_gain(const Lslimiter* lim) {
    return lim->gain;
}

static float clip(float v, float m) {
    return v > m ? m : (v < -m ? -m : v);
}

void lslimiter_process(Lslimiter* lim, const float* const* in, float* const* out,
                       float* const* delay, int channels, float echo_gain, float* scratch) {
    if (channels < 1 || channels > LSLIMITER_MAX_CHANNELS)
        return;
    float* g = scratch ? scratch : lim->scratch;
    float b = lslimiter_threshold(lim, echo_gain);
    float env = lim->env, gain = lim->gain;
    int hold = lim->hold;

    for (int i = 0; i < AEC_FRAME_LEN; i++) {
        float s = 0.0f;
        for (int c = 0; c < channels; c++) {
            float a = fabsf(in[c][i]);
            if (a > s)
                s = a;
        }
        if (s > env) {
            env = s;
            hold = HOLD_SAMPLES;
        } else if (hold <= 0) {
            env = 0.9995833f * env + RELEASE * s;
            hold = 0;
        } else {
            hold--;
        }
        float h = env > b ? b / env : 1.0f;
        gain += (h - gain) * (h > gain ? RECOVER : ATTACK);
        g[i] = gain;
    }
    lim->env = env;
    lim->gain = gain;
    lim->hold = hold;

    /* Output sample k is input sample k - 240; its gain has seen 240 samples
     * ahead. Each step reads both halves before writing, so in == out works. */
    const int half = LSLIMITER_LOOKAHEAD;
    for (int c = 0; c < channels; c++) {
        const float* x = in[c];
        float *y = out[c], *d = delay[c];
        for (int k = 0; k < half; k++) {
            float early = x[k], late = x[half + k];
            y[k] = clip(g[k] * d[k], lim->clip);
            y[half + k] = clip(g[half + k] * early, lim->clip);
            d[k] = late;
        }
    }
}

void lslimiter_free(Lslimiter* lim) {
    aec_aligned_free(lim);
}
