/* 48000 <-> 44100 Hz resampling: 147 outputs per 160 inputs (or 160 per 147),
 * each a 64-tap phase on a window of the 70-sample history and the block. */
#include "fixed_resampler.h"

#include "dot_product.h"
#include "engine_tables.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TAPS 64

struct FixedResampler {
    short channels;
    int in_rate;
    int out_rate;
    float** history; /* one FIXED_RESAMPLER_HISTORY-float history per channel */
};

FixedResampler* fixed_resampler_create(int channels, int in_rate, int out_rate) {
    FixedResampler* st = calloc(1, sizeof *st);
    if (!st) {
        fputs("Could not allocate resample struct\n", stderr);
        return NULL;
    }
    st->channels = (short)channels;
    st->in_rate = in_rate;
    st->out_rate = out_rate;
    if (channels != 1)
        fprintf(stderr, "Invalid number of channels %d\n", channels);
    if (channels > 0) {
        st->history = calloc((size_t)channels, sizeof *st->history);
        for (int c = 0; st->history && c < channels; c++) {
            st->history[c] = calloc(FIXED_RESAMPLER_HISTORY, sizeof(float));
            if (!st->history[c]) {
                fixed_resampler_free(st);
                fputs("Could not allocate resample struct\n", stderr);
                return NULL;
            }
        }
        if (!st->history) {
            free(st);
            fputs("Could not allocate resample struct\n", stderr);
            return NULL;
        }
    }
    if ((in_rate != 44100 && in_rate != 48000) || (out_rate != 44100 && out_rate != 48000))
        fputs("Only supporting resampling to/from 44100/48000\n", stderr);
    return st;
}

void fixed_resampler_reset(FixedResampler* st) {
    for (int c = 0; st->history && c < st->channels; c++)
        memset(st->history[c], 0, FIXED_RESAMPLER_HISTORY * sizeof(float));
}

void fixed_resampler_free(FixedResampler* st) {
    if (!st)
        return;
    for (int c = 0; st->history && c < st->channels; c++)
        free(st->history[c]);
    free(st->history);
    free(st);
}

/* `groups` groups of `group_in` inputs, `phases` outputs each. */
static void convert(float* history, const float* in, float* out, const float (*table)[TAPS],
                    int phases, int group_in, int groups) {
    const int n = group_in * groups;
    float work[FIXED_RESAMPLER_HISTORY + 480];
    memcpy(work, history, FIXED_RESAMPLER_HISTORY * sizeof *work);
    memcpy(work + FIXED_RESAMPLER_HISTORY, in, (size_t)n * sizeof *work);
    for (int g = 0; g < groups; g++)
        for (int j = 0; j < phases; j++)
            out[phases * g + j] =
                dot_product(table[j], work + j * group_in / phases + 1 + group_in * g, TAPS);
    memcpy(history, work + n, FIXED_RESAMPLER_HISTORY * sizeof *work);
}

int fixed_resampler_process(FixedResampler* st, const float* const* in, float* const* out,
                            int channels) {
    if (channels != 1 || !st->history) {
        fprintf(stderr, "Invalid number of channels %d\n", channels);
        return 0;
    }
    if (st->in_rate == 48000 && st->out_rate == 44100) {
        convert(st->history[0], in[0], out[0], resample_48_to_44, 147, 160, 3);
        return 441;
    }
    if (st->in_rate == 44100 && st->out_rate == 48000) {
        convert(st->history[0], in[0], out[0], resample_44_to_48, 160, 147, 3);
        return 480;
    }
    fprintf(stderr, "Conversion not supported: %d Hz --> %d Hz\n", st->in_rate, st->out_rate);
    return 0;
}
