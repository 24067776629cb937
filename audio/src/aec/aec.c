/* Echo canceller shell: the frame pipeline and the full-band residue path. */
#include "aec.h"

#include "aec_frame.h"
#include "audio_settings.h"
#include "delayest.h"
#include "echocomp.h"
#include "filterbank.h"
#include "rfft768.h"

#include <math.h>
#include <string.h>

#define RING 1536
#define NR_TINY 1e-35f
#define LEVEL_FIRST 4
#define LEVEL_END 116
#define RAMP_STEP 0.0020833332f /* 1 / 480 */

struct shell {
    float ring[RING]; /* delayed high-passed microphone */
    float new_gain;   /* H of this frame */
    float old_gain;   /* H of the previous frame */
    float state;      /* smoothed decision */
    int write_pos, read_pos, ramp_pos;
    unsigned char single; /* active only with one loudspeaker channel */
    float level_factor, noise_factor, suppression_factor;
    float rise, fall;
    float level[LSPROCESS_MAX_CHANNELS][LEVEL_END];
};

struct aec {
    analyse* mic_bank;
    echocomp* ec;
    micexchndl* exchange;
    noisereduction* nr;
    synth* syn;
    shell* residue;
    delayEstimation* delay;
    const float* window;
    float gain[NR_BINS];
    float hp_state[2];
    int channels;
    /* frame-local buffers */
    float filtered[AEC_FRAME_LEN];
    float echo[AEC_SPECTRUM_FLOATS];   /* Y, full spectrum layout */
    float output[AEC_SPECTRUM_FLOATS]; /* O */
    float comfort[2 * NR_BINS];        /* Z */
};

/* ---- residue path ------------------------------------------------------ */

shell* shell_create(void) {
    shell* s = aec_aligned_calloc(sizeof *s);
    if (!s)
        audio_log(AUDIO_LOG_FAILURE, "shell_create: Could not allocate pShell");
    return s;
}

void shell_init(shell* s, int channels) {
    memset(s->ring, 0, sizeof s->ring);
    memset(s->level, 0, sizeof s->level);
    s->new_gain = s->old_gain = s->state = 0.0f;
    s->write_pos = 0;
    s->read_pos = AEC_FRAME_LEN;
    s->ramp_pos = 768;
    s->single = channels < 2;
    s->level_factor = 3.0f;
    s->noise_factor = 1.6f;
    s->suppression_factor = 1.0f;
    s->rise = 0.2f;
    s->fall = 0.8f;
}

void shell_write(shell* s, const float* frame) {
    for (int i = 0; i < AEC_FRAME_LEN; i++)
        s->ring[(s->write_pos + i) % RING] = frame[i];
    s->write_pos = (s->write_pos + AEC_FRAME_LEN) % RING;
}

static float clamp01(float v) {
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

float shell_update_gain(shell* s, const noisereduction* nr, lsprocess* ls) {
    const float* sx = noisereduction_smoothed_mic(nr);
    const float* n = noisereduction_noise(nr);
    const float* sr = noisereduction_smoothed_residual(nr);
    float sum_a = 0.0f, sum_b = 0.0f, sum_c = 0.0f;
    for (int i = LEVEL_FIRST; i < LEVEL_END; i++) {
        sum_a += sx[i];
        sum_b += n[i];
        sum_c += sr[i];
    }

    /* Loudspeaker level in the same bins, loudest channel. */
    float g = 0.0f;
    for (int c = 0; c < lsprocess_channels(ls); c++) {
        const float* l = lsprocess_spectrum(ls, c);
        float total = 0.0f;
        for (int k = LEVEL_FIRST; k < LEVEL_END; k++) {
            s->level[c][k] =
                0.875f * s->level[c][k] + 0.0625f * (fabsf(l[2 * k]) + fabsf(l[2 * k + 1]));
            total += s->level[c][k];
        }
        if (total > g)
            g = total;
    }

    /* Open the path when the suppression passes the microphone, the residual
     * is well above the loudspeaker level and the microphone above the noise. */
    float t = fminf(1.0f, noisereduction_suppression(nr) * s->suppression_factor);
    float v = clamp01((1.0f - s->level_factor * g / (NR_TINY + sum_c)) * 1.1f);
    float b = clamp01((1.0f - 1.25f * sum_b / (sum_a + NR_TINY)) * s->noise_factor);
    float decision = fmaxf(0.0f, t * v * b);
    float d = decision >= s->state ? s->rise : s->fall;
    float e = s->state * (1.0f - d) + d * decision;
    s->state = fminf(1.33f, (e - 0.05f) * 1.1f);

    float h = s->single ? clamp01(s->state) : 0.0f;
    for (int i = 0; i < AEC_FRAME_LEN; i++)
        s->ring[(s->ramp_pos + i) % RING] *= s->old_gain + (h - s->old_gain) * RAMP_STEP * (float)i;
    s->ramp_pos = (s->ramp_pos + AEC_FRAME_LEN) % RING;
    s->old_gain = h;
    s->new_gain = h;
    return h;
}

void shell_add(shell* s, float* out) {
    for (int i = 0; i < AEC_FRAME_LEN; i++)
        out[i] += s->ring[(s->read_pos + i) % RING];
    s->read_pos = (s->read_pos + AEC_FRAME_LEN) % RING;
}

void shell_free(shell* s) {
    aec_aligned_free(s);
}

/* ---- canceller --------------------------------------------------------- */

aec* aec_create(int channels) {
    if (channels < 1 || channels > 2) {
        audio_log(AUDIO_LOG_FAILURE, "aec_create: unsupported channel count %d", channels);
        return NULL;
    }
    aec* a = aec_aligned_calloc(sizeof *a);
    if (!a) {
        audio_log(AUDIO_LOG_FAILURE, "aec_create: Could not allocate aec struct");
        return NULL;
    }
    a->channels = channels;
    if (!(a->mic_bank = analyse_create()) || !(a->ec = echocomp_create(channels)) ||
        !(a->nr = noisereduction_create()) || !(a->exchange = micexchndl_create()) ||
        !(a->syn = synth_create()) || !(a->residue = shell_create()) ||
        !(a->delay = delayEstimation_create())) {
        aec_free(a);
        return NULL;
    }
    return a;
}

void aec_init(aec* a, lsprocess* ls) {
    analyse_init(a->mic_bank);
    echocomp_init(a->ec, lsprocess_delay_lines(ls));
    noisereduction_init(a->nr);
    micexchndl_init(a->exchange, a->channels);
    synth_init(a->syn);
    shell_init(a->residue, a->channels);
    delayEstimation_init(a->delay);
    fft_init_tables();
    a->hp_state[0] = a->hp_state[1] = 0.0f;
    for (int i = 0; i < NR_BINS; i++)
        a->gain[i] = 1.0f;
    a->window = analyse_window_for_frame(a->mic_bank);
}

void aec_set_default_delay(aec* a, float milliseconds) {
    delayEstimation_set_default(a->delay, milliseconds);
}

void aec_begin_frame(aec* a) {
    analyse_begin_frame(a->mic_bank);
    a->window = analyse_window_for_frame(a->mic_bank);
}

/* Second-order high-pass (double zero at DC, -3 dB near 184 Hz), transposed
 * direct form II. */
static void highpass(float* state, const float* in, float* out) {
    const float b0 = 0.98463833f, b1 = -1.9692767f, b2 = 0.98463833f;
    const float a1 = -1.9691578f, a2 = 0.96939558f;
    float s1 = state[0], s2 = state[1];
    for (int n = 0; n < AEC_FRAME_LEN; n++) {
        float x = in[n];
        float y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        out[n] = y;
    }
    state[0] = s1;
    state[1] = s2;
}

void aec_process(aec* a, lsprocess* ls, const float* mic, float* out) {
    const int channels = a->channels;

    highpass(a->hp_state, mic, a->filtered);
    shell_write(a->residue, a->filtered);
    /* The bank pre-emphasises in place; the ring already has its copy. */
    analyse_process(a->mic_bank, a->filtered, a->window);
    const float* x = analyse_spectrum(a->mic_bank);

    lsprocess_analyse(ls, a->window);
    float* l0 = lsprocess_spectrum(ls, 0);
    int change = delayEstimation_process(a->delay, x, l0);
    echocomp_shift_delay(a->ec, a->delay, change);

    float* y = a->echo;
    y[0] = y[1] = 0.0f;
    float xgain = micexchndl_gain(a->exchange);
    if (channels == 1)
        echocomp_process(a->ec, l0, y + 2, x + 2, xgain);
    else
        echocomp_process_stereo(a->ec, l0, lsprocess_spectrum(ls, 1), y + 2, x + 2, xgain);

    synth_begin_frame(a->syn);

    const lsexchndl* hist[LSPROCESS_MAX_CHANNELS];
    for (int c = 0; c < channels; c++) {
        lsexchndl_process(lsprocess_exchange(ls, c), lsprocess_spectrum(ls, c), lsprocess_gain(ls));
        hist[c] = lsprocess_exchange(ls, c);
    }
    micexchndl_process(hist, a->exchange, x, y);

    noisereduction_process(x, micexchndl_gain(a->exchange), a->nr, y, a->gain, a->comfort, 2.0f);
    float h = shell_update_gain(a->residue, a->nr, ls);

    /* O = (X - Y) G + Z - X H on bins 1..320; the rest is left to the
     * residue path. */
    float* o = a->output;
    memset(o, 0, sizeof a->output);
    for (int k = 1; k <= NR_BINS; k++) {
        float g = a->gain[k - 1];
        const float* z = a->comfort + 2 * (k - 1);
        o[2 * k] = (x[2 * k] - y[2 * k]) * g + z[0] - x[2 * k] * h;
        o[2 * k + 1] = (x[2 * k + 1] - y[2 * k + 1]) * g + z[1] - x[2 * k + 1] * h;
    }
    synth_process(a->syn, o, out);
    shell_add(a->residue, out);
}

float aec_echo_gain(aec* a, lsprocess* ls) {
    return echocomp_echo_gain(a->ec, 1.0f, lsprocess_gain(ls));
}

float aec_residue_gain(const aec* a) {
    return a->residue->new_gain;
}

void aec_free(aec* a) {
    if (!a)
        return;
    analyse_free(a->mic_bank);
    echocomp_free(a->ec);
    micexchndl_free(a->exchange);
    noisereduction_free(a->nr);
    synth_free(a->syn);
    shell_free(a->residue);
    delayEstimation_free(a->delay);
    aec_aligned_free(a);
}
