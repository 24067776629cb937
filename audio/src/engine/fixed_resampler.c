/* 48000 <-> 44100 Hz resampling: 147 outputs per 160 inputs (or 160 per 147),
 * each a 64-tap phase on a window of the 70-sample history and the block.
 * The vector forms run over the taps: lane j of the sums holds the portable
 * dot product's partial sums j and j + 4 (SSE2) or j (AVX), and four or
 * eight outputs are summed up together. */
#include "fixed_resampler.h"

#include "audio_settings.h"
#include "dot_product.h"
#include "engine_simd.h"
#include "engine_tables.h"

#include <stdlib.h>
#include <string.h>

#define TAPS 64

/* Most outputs per group. */
#define MAX_PHASES 160

struct FixedResampler {
    short channels;
    int in_rate;
    int out_rate;
    float** history; /* one FIXED_RESAMPLER_HISTORY-float history per channel */
    /* Where phase j's window starts in a group's working buffer:
     * j x group_in / phases + 1. */
    int start[MAX_PHASES];
};

/* The window starts of the conversion between the two rates. */
static void set_starts(FixedResampler* st) {
    const int phases = st->out_rate == 44100 ? 147 : 160;
    const int group_in = phases == 147 ? 160 : 147;
    for (int j = 0; j < phases; j++)
        st->start[j] = j * group_in / phases + 1;
}

FixedResampler* fixed_resampler_create(int channels, int in_rate, int out_rate) {
    FixedResampler* st = calloc(1, sizeof *st);
    if (!st) {
        audio_log(AUDIO_LOG_FAILURE, "Could not allocate resample struct");
        return NULL;
    }
    st->channels = (short)channels;
    st->in_rate = in_rate;
    st->out_rate = out_rate;
    if (channels != 1)
        audio_log(AUDIO_LOG_FAILURE, "Invalid number of channels %d", channels);
    if (channels > 0) {
        st->history = calloc((size_t)channels, sizeof *st->history);
        for (int c = 0; st->history && c < channels; c++) {
            st->history[c] = calloc(FIXED_RESAMPLER_HISTORY, sizeof(float));
            if (!st->history[c]) {
                fixed_resampler_free(st);
                audio_log(AUDIO_LOG_FAILURE, "Could not allocate resample struct");
                return NULL;
            }
        }
        if (!st->history) {
            free(st);
            audio_log(AUDIO_LOG_FAILURE, "Could not allocate resample struct");
            return NULL;
        }
    }
    if ((in_rate != 44100 && in_rate != 48000) || (out_rate != 44100 && out_rate != 48000))
        audio_log(AUDIO_LOG_FAILURE, "Only supporting resampling to/from 44100/48000");
    set_starts(st);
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

#if ENGINE_SSE2
/* Lanes (a + b + c + d)[q] = ((t_q[0] + t_q[1]) + (t_q[2] + t_q[3])) for
 * the four vectors t_0 .. t_3: the end of dot_product's tree for four
 * outputs whose lane j holds partial sums j + (j + 4). */
static inline __m128 sum_four(__m128 t0, __m128 t1, __m128 t2, __m128 t3) {
    _MM_TRANSPOSE4_PS(t0, t1, t2, t3);
    return _mm_add_ps(_mm_add_ps(_mm_add_ps(t0, t1), _mm_add_ps(t2, t3)), _mm_setzero_ps());
}

/* Partial sums j + (j + 4) of one output's dot product, lane j. */
static inline __m128 partials4(const float* c, const float* x) {
#define PARTIALS4_STEP(k)                                                                          \
    lo = _mm_add_ps(lo, _mm_mul_ps(_mm_loadu_ps(c + (k)), _mm_loadu_ps(x + (k))));                 \
    hi = _mm_add_ps(hi, _mm_mul_ps(_mm_loadu_ps(c + (k) + 4), _mm_loadu_ps(x + (k) + 4)))
    __m128 lo = _mm_setzero_ps();
    __m128 hi = _mm_setzero_ps();
    PARTIALS4_STEP(0);
    PARTIALS4_STEP(8);
    PARTIALS4_STEP(16);
    PARTIALS4_STEP(24);
    PARTIALS4_STEP(32);
    PARTIALS4_STEP(40);
    PARTIALS4_STEP(48);
    PARTIALS4_STEP(56);
#undef PARTIALS4_STEP
    return _mm_add_ps(lo, hi);
}

#if ENGINE_AVX
/* Partial sums 0 .. 7 of one output's dot product, then lanes j + (j + 4). */
ENGINE_AVX_FUNCTION static inline __m128 partials8(const float* c, const float* x) {
#define PARTIALS8_STEP(k)                                                                          \
    s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_loadu_ps(c + (k)), _mm256_loadu_ps(x + (k))))
    __m256 s = _mm256_setzero_ps();
    PARTIALS8_STEP(0);
    PARTIALS8_STEP(8);
    PARTIALS8_STEP(16);
    PARTIALS8_STEP(24);
    PARTIALS8_STEP(32);
    PARTIALS8_STEP(40);
    PARTIALS8_STEP(48);
    PARTIALS8_STEP(56);
#undef PARTIALS8_STEP
    return _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
}

/* Phases j, eight at a time, of group g; the next phase. */
ENGINE_AVX_FUNCTION static int convert_avx(const float* work, float* out,
                                           const float (*table)[TAPS], const int* start, int phases,
                                           int g, int j) {
    for (; j + 8 <= phases; j += 8) {
        __m128 t[8];
        for (int q = 0; q < 8; q++)
            t[q] = partials8(table[j + q], work + start[j + q]);
        _mm_storeu_ps(out + phases * g + j, sum_four(t[0], t[1], t[2], t[3]));
        _mm_storeu_ps(out + phases * g + j + 4, sum_four(t[4], t[5], t[6], t[7]));
    }
    return j;
}
#endif
#endif

/* `groups` groups of `group_in` inputs, `phases` outputs each; phase j's
 * window starts at start[j] of the group. */
static void convert(float* history, const float* in, float* out, const float (*table)[TAPS],
                    const int* start, int phases, int group_in, int groups) {
    const int n = group_in * groups;
    float work[FIXED_RESAMPLER_HISTORY + 480];
    memcpy(work, history, FIXED_RESAMPLER_HISTORY * sizeof *work);
    memcpy(work + FIXED_RESAMPLER_HISTORY, in, (size_t)n * sizeof *work);
#if ENGINE_AVX
    const int avx = engine_has_avx();
#endif
    for (int g = 0; g < groups; g++) {
        const float* group = work + group_in * g;
        int j = 0;
#if ENGINE_SSE2
#if ENGINE_AVX
        if (avx)
            j = convert_avx(group, out, table, start, phases, g, j);
#endif
        for (; j + 4 <= phases; j += 4) {
            __m128 t[4];
            for (int q = 0; q < 4; q++)
                t[q] = partials4(table[j + q], group + start[j + q]);
            _mm_storeu_ps(out + phases * g + j, sum_four(t[0], t[1], t[2], t[3]));
        }
#endif
        for (; j < phases; j++)
            out[phases * g + j] = dot_product(table[j], group + start[j], TAPS);
    }
    memcpy(history, work + n, FIXED_RESAMPLER_HISTORY * sizeof *work);
}

int fixed_resampler_process(FixedResampler* st, const float* const* in, float* const* out,
                            int channels) {
    if (channels != 1 || !st->history) {
        audio_log(AUDIO_LOG_FAILURE, "Invalid number of channels %d", channels);
        return 0;
    }
    if (st->in_rate == 48000 && st->out_rate == 44100) {
        convert(st->history[0], in[0], out[0], resample_48_to_44, st->start, 147, 160, 3);
        return 441;
    }
    if (st->in_rate == 44100 && st->out_rate == 48000) {
        convert(st->history[0], in[0], out[0], resample_44_to_48, st->start, 160, 147, 3);
        return 480;
    }
    audio_log(AUDIO_LOG_FAILURE, "Conversion not supported: %d Hz --> %d Hz", st->in_rate,
              st->out_rate);
    return 0;
}
