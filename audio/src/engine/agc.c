/* Microphone AGC and the level/DC meter; all constants single precision. */
#include "agc.h"

#include "audio_settings.h"

#include <math.h>
#include <string.h>

#define INITIAL_SPEECH_LEVEL 0.009429931640625f

static const float kSteps[AGC_STEP_COUNT] = {0.2214f, 0.1283f, 0.0875f, 0.0614f,
                                             0.0424f, 0.0274f, 0.0151f, 0.0047f};

void agc_init(AgcState* st) {
    memset(st, 0, sizeof *st);
    st->enabled = 1;
    st->speech_level = INITIAL_SPEECH_LEVEL;
    st->agc_gain = 1.0f;
    st->flag = 1;
    memcpy(st->steps, kSteps, sizeof kSteps);
    st->steps[AGC_STEP_COUNT] = 0.0f;
    st->stats_enabled = false;
}

static float step_at(const AgcState* st, float ratio) {
    int i = (int)(8.0f * ratio);
    if (i < 0)
        i = 0;
    if (i > AGC_STEP_COUNT)
        i = AGC_STEP_COUNT;
    return st->steps[i];
}

static void agc_mic(AgcState* st, int channels, const float* levels, float* gain_io, int debug) {
    float level = channels == 2 ? 0.5f * (levels[0] + levels[1]) : levels[0];
    const float x = level * *gain_io;
    if (x == 0.0f)
        return;

    float f = st->fast_level;
    if (x < f)
        f += (x - f) * 0.03125f;
    else
        f = x;
    if (f < 1.1920929e-07f)
        f = 1.1920929e-07f;
    st->fast_level = f;

    float n = st->noise_level;
    if (n > 3.1e-05f) {
        if (x >= n) {
            if (x - n >= 0.000977f)
                n += 2e-06f;
            else
                n += (x - n) * 0.001953f;
        } else {
            n = x;
        }
        if (n < 3.1e-05f)
            n = 3.1e-05f;
    } else {
        n = x;
    }
    st->noise_level = n;

    float reference;
    if (f >= 8.0f * n) {
        if (x > 16.0f * n) {
            float l = st->speech_level;
            if (f <= l) {
                float s = step_at(st, f / l);
                if (st->hold == 0 || st->hold > 48)
                    s *= 0.25f;
                float lowered = l * (1.0f - s);
                if (lowered < 0.00943f)
                    lowered = 0.00943f;
                l = f > lowered ? f : lowered;
            } else {
                float s = step_at(st, l / f);
                if (st->hold == 0)
                    s *= 0.25f;
                float raised = l * (1.0f + s);
                l = f < raised ? f : raised;
            }
            st->speech_level = l;
            if (st->hold > 0)
                st->hold -= 1;
        }
        reference = st->hold != 0 ? 4.0f * f : f;
    } else {
        st->hold = 64;
        reference = 4.0f * f;
    }

    const float a = 0.176788f * reference;
    const float b = 0.743835f * st->speech_level + 0.0049591064453125f;
    float gain = 0.0396728515625f / (a > b ? a : b);
    if (gain > 1.0f) {
        float g2 = gain * (f - 4.0f * n) / f;
        gain = g2 >= 1.0f ? g2 : 1.0f;
    }

    if (st->enabled) {
        st->agc_gain = gain;
        *gain_io *= gain;
    } else {
        st->agc_gain = 1.0f;
    }
    if (debug)
        audio_log(AUDIO_LOG_DEBUG, "agc mic stream %u: Agc gain = %e, output gain = %e", 0u,
                  (double)st->agc_gain, (double)*gain_io);
}

void agc_process(AgcState* st, int channels, const float* levels, float* gain_io, int variant,
                 int debug) {
    if (variant == AGC_VARIANT_MIC)
        agc_mic(st, channels, levels, gain_io, debug);
}

void level_dc_init(LevelDcState* st, int frame) {
    memset(st, 0, sizeof *st);
    st->dc_remove = true;
    st->frame = frame;
    st->inv_frame = frame > 0 ? 1.0f / (float)frame : 0.0f;
}

static float mean_abs(const float* x, int n, float inv_n) {
    float s = 0.0f;
    for (int k = 0; k < n; k++)
        s += fabsf(x[k]);
    return s * inv_n;
}

void findLevelAndDcRemove(LevelDcState* st, int channels, float* levels_out, int* processed_flags,
                          float* data, bool planar, float* second_channel) {
    const bool remove =
        st->dc_remove && (processed_flags[0] == 0 || (channels == 2 && processed_flags[1] == 0));
    if (channels < 1 || channels > 2) {
        audio_log(AUDIO_LOG_FAILURE, "%s: err, channels = %d",
                  remove ? "findLevelAndDcRemove" : "findlevel", channels);
        channels = 1;
    }
    const int frame = st->frame;
    for (int c = 0; c < channels; c++) {
        float* x = c == 0 ? data : (planar ? data + frame : second_channel);
        if (!remove) {
            levels_out[c] = mean_abs(x, frame, st->inv_frame);
            continue;
        }
        const float d = st->dc[c];
        const float p = st->dc_prev[c];
        st->dc_prev[c] = d;
        float sum = 0.0f;
        for (int k = 0; k < frame; k++)
            sum += x[k];
        if (processed_flags[c] == 0) {
            const float slope = (d - p) * st->inv_frame;
            for (int k = 0; k < frame; k++)
                x[k] -= p + (float)(k + 1) * slope;
        }
        levels_out[c] = mean_abs(x, frame, st->inv_frame);
        st->dc[c] += (sum * st->inv_frame - d) * 0.004f;
    }
    if (remove)
        for (int c = 0; c < channels; c++)
            processed_flags[c] = 1;

    float l = levels_out[0];
    if (channels == 2)
        l += levels_out[1];
    if (l <= st->fast)
        st->fast += (l - st->fast) * 0.133975f;
    else
        st->fast = l;
    if (st->fast < 5e-05f)
        st->fast = 5e-05f;
    if (l <= st->slow)
        st->slow += (l - st->slow) * 0.292893f;
    else
        st->slow += (l - st->slow) * 0.00024417f;
    if (st->slow < 5e-05f)
        st->slow = 5e-05f;
}
