/* Loudspeaker processing: reference analysis, exchange histories and the
 * echo compensator's spectral delay lines. */
#include "lsprocess.h"

#include "aec_frame.h"
#include "audio_settings.h"
#include "echocomp.h"

#include <string.h>

struct lsprocess {
    analyse* bank[LSPROCESS_MAX_CHANNELS];
    lsexchndl* exchange[LSPROCESS_MAX_CHANNELS];
    float* delay[LSPROCESS_MAX_CHANNELS];
    float input[LSPROCESS_MAX_CHANNELS][AEC_FRAME_LEN];
    float gain;
    int channels;
};

lsprocess* lsprocess_create(int channels) {
    if (channels < 1 || channels > LSPROCESS_MAX_CHANNELS) {
        audio_log(AUDIO_LOG_FAILURE, "lsprocess_create: unsupported channel count %d", channels);
        return NULL;
    }
    lsprocess* ls = aec_aligned_calloc(sizeof *ls);
    if (!ls) {
        audio_log(AUDIO_LOG_FAILURE, "lsprocess_create: Could not allocate pLs");
        return NULL;
    }
    ls->channels = channels;
    for (int c = 0; c < channels; c++) {
        if (!(ls->exchange[c] = lsexchndl_create()) || !(ls->bank[c] = analyse_create())) {
            lsprocess_free(ls);
            return NULL;
        }
        if (!(ls->delay[c] = aec_aligned_calloc(ECHOCOMP_BUFFER_FLOATS * sizeof(float)))) {
            audio_log(AUDIO_LOG_FAILURE, "lsprocess_create: Could not allocate delaylines in iram");
            lsprocess_free(ls);
            return NULL;
        }
    }
    return ls;
}

void lsprocess_init(lsprocess* ls) {
    ls->gain = 1.0f;
    for (int c = 0; c < ls->channels; c++) {
        lsexchndl_init(ls->exchange[c]);
        analyse_init(ls->bank[c]);
        memset(ls->input[c], 0, sizeof ls->input[c]);
        memset(ls->delay[c], 0, ECHOCOMP_BUFFER_FLOATS * sizeof(float));
    }
}

void lsprocess_set_input(lsprocess* ls, const float* frame) {
    for (int c = 0; c < ls->channels; c++) {
        memcpy(ls->input[c], frame + AEC_FRAME_LEN * c, sizeof ls->input[c]);
        analyse_begin_frame(ls->bank[c]);
    }
}

void lsprocess_set_gain(lsprocess* ls, float gain) {
    ls->gain = gain;
}
float lsprocess_gain(const lsprocess* ls) {
    return ls->gain;
}

void lsprocess_analyse(lsprocess* ls, const float* window) {
    float scale = ls->gain > 1e-7f ? 1.0f / ls->gain : 1.0f;
    for (int c = 0; c < ls->channels; c++) {
        analyse_process(ls->bank[c], ls->input[c], window);
        if (scale != 1.0f) {
            float* s = analyse_spectrum(ls->bank[c]);
            for (int k = 0; k < AEC_SPECTRUM_FLOATS; k++)
                s[k] *= scale;
        }
    }
}

int lsprocess_channels(const lsprocess* ls) {
    return ls->channels;
}
float* lsprocess_spectrum(lsprocess* ls, int c) {
    return analyse_spectrum(ls->bank[c]);
}
lsexchndl* lsprocess_exchange(lsprocess* ls, int c) {
    return ls->exchange[c];
}
float* const* lsprocess_delay_lines(lsprocess* ls) {
    return ls->delay;
}

void lsprocess_free(lsprocess* ls) {
    if (!ls)
        return;
    for (int c = 0; c < LSPROCESS_MAX_CHANNELS; c++) {
        analyse_free(ls->bank[c]);
        lsexchndl_free(ls->exchange[c]);
        aec_aligned_free(ls->delay[c]);
    }
    aec_aligned_free(ls);
}
