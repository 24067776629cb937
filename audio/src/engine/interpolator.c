/* Polyphase interpolator: every output is one 30-tap phase applied to the
 * 30 most recent inputs. The vector forms compute one phase for four or
 * eight consecutive windows at once (for 1.5, whose windows advance by two,
 * on the block split into its even and odd samples). */
#include "interpolator.h"

#include "audio_settings.h"
#include "dot_product.h"
#include "engine_simd.h"
#include "engine_tables.h"
#include "rate_ratio.h"

#include <stdlib.h>
#include <string.h>

#define TAPS 30
#define HISTORY_MAX 30

#define MAX_UP 6

struct Interpolator {
    int ratio_index;
    int frame_length;
    float history[HISTORY_MAX];
    /* The vector forms' coefficients, set up with the ratio, and for index
     * 1 where phase p's tap k finds the first lane's sample in the even
     * and odd streams (each `stride` floats). */
    EngineSplat splat[MAX_UP * TAPS];
    int at[3][TAPS];
    int stride;
};

static const int kUp[RATIO_COUNT] = {1, 3, 2, 3, 4, 6};
static const int kInUnit[RATIO_COUNT] = {1, 2, 1, 1, 1, 1};

static int history_len(int ratio_index) {
    return ratio_index == RATIO_1_5 ? 30 : 29;
}

static const float* phase_table(int ratio_index) {
    switch (ratio_index) {
    case RATIO_1_5:
        return &interp_table_1[0][0];
    case RATIO_2:
        return &interp_table_2[0][0];
    case RATIO_3:
        return &interp_table_3[0][0];
    case RATIO_4:
        return &interp_table_4[0][0];
    default:
        return &interp_table_5[0][0];
    }
}

Interpolator* interpolator_init(void) {
    Interpolator* st = calloc(1, sizeof *st);
    if (!st)
        audio_log(AUDIO_LOG_FAILURE, "interpolator_init: Could not allocate memory");
    return st;
}

void interpolator_free(Interpolator* st) {
    free(st);
}

bool interpolator_setup(Interpolator* st, int ratio_index, int frame_length) {
    st->ratio_index = rate_ratio_valid(ratio_index);
    st->frame_length = frame_length;
    memset(st->history, 0, sizeof st->history);
    if (st->ratio_index != RATIO_NONE)
        engine_splat(st->splat, phase_table(st->ratio_index), kUp[st->ratio_index] * TAPS);
    /* window 2m + p starts with even or odd sample m + (p + k) / 2 */
    st->stride = INTERPOLATOR_MAX_FRAME / 2 + 40;
    for (int p = 0; p < 3; p++)
        for (int k = 0; k < TAPS; k++)
            st->at[p][k] = ((p + k) & 1) * st->stride + (p + k) / 2;
    return frame_length >= 0 && frame_length <= INTERPOLATOR_MAX_FRAME;
}

int interpolator_input_unit(int ratio_index) {
    return kInUnit[rate_ratio_valid(ratio_index)];
}

int interpolator_output_unit(int ratio_index) {
    return kUp[rate_ratio_valid(ratio_index)];
}

#if ENGINE_SSE2
/* Outputs of `lanes` consecutive windows, phase by phase in rows of
 * `lanes`, into their places: window i's phase p is output up i + p. */
static void interleave(const float* rows, int lanes, int up, float* out) {
    for (int q = 0; q < lanes; q++)
        for (int p = 0; p < up; p++)
            out[up * q + p] = rows[p * lanes + q];
}

#if ENGINE_AVX
/* Windows i, eight at a time; the next window. */
ENGINE_AVX_FUNCTION static int interpolate_avx(const Interpolator* st, const float* work, int i,
                                               int n, float* out) {
    const int up = kUp[st->ratio_index];
    const float* table = phase_table(st->ratio_index);
    float rows[MAX_UP * 8];
    for (; i + 8 <= n; i += 8) {
        for (int p = 0; p < up; p++)
            _mm256_storeu_ps(rows + 8 * p, engine_dot8_next(table + p * TAPS, work + i, TAPS));
        interleave(rows, 8, up, out + up * i);
    }
    return i;
}

/* Index 1's groups m (pairs of inputs), eight at a time, from the even and
 * odd streams; the next group. */
ENGINE_AVX_FUNCTION static int interpolate_groups_avx(const Interpolator* st, const float* streams,
                                                      int m, int groups, float* out) {
    const float* table = phase_table(RATIO_1_5);
    float rows[3 * 8];
    for (; m + 8 <= groups; m += 8) {
        for (int p = 0; p < 3; p++)
            _mm256_storeu_ps(rows + 8 * p,
                             engine_dot8(table + p * TAPS, streams + m, st->at[p], TAPS));
        interleave(rows, 8, 3, out + 3 * m);
    }
    return m;
}
#endif

/* Windows from 0 on, in vectors; the next window. */
static int interpolate_vectors(const Interpolator* st, const float* work, int n, float* out) {
    const int up = kUp[st->ratio_index];
    int i = 0;
#if ENGINE_AVX
    if (engine_has_avx())
        i = interpolate_avx(st, work, i, n, out);
#endif
    float rows[MAX_UP * 4];
    for (; i + 4 <= n; i += 4) {
        for (int p = 0; p < up; p++)
            _mm_storeu_ps(rows + 4 * p, engine_dot4_next(st->splat + p * TAPS, work + i, TAPS));
        interleave(rows, 4, up, out + up * i);
    }
    return i;
}

/* Index 1's groups from 0 on, in vectors; the next group. */
static int interpolate_groups_vectors(const Interpolator* st, const float* work, int len,
                                      int groups, float* out) {
    /* work[2j] into the even stream, work[2j + 1] into the odd one */
    float streams[2 * (INTERPOLATOR_MAX_FRAME / 2 + 40)];
    const int count = groups + 24;
    for (int j = 0; j < count; j++) {
        streams[j] = 2 * j < len ? work[2 * j] : 0.0f;
        streams[st->stride + j] = 2 * j + 1 < len ? work[2 * j + 1] : 0.0f;
    }
    int m = 0;
#if ENGINE_AVX
    if (engine_has_avx())
        m = interpolate_groups_avx(st, streams, m, groups, out);
#endif
    float rows[3 * 4];
    for (; m + 4 <= groups; m += 4) {
        for (int p = 0; p < 3; p++)
            _mm_storeu_ps(rows + 4 * p,
                          engine_dot4(st->splat + p * TAPS, streams + m, st->at[p], TAPS));
        interleave(rows, 4, 3, out + 3 * m);
    }
    return m;
}
#endif

int interpolator_process_n(Interpolator* st, const float* in, int n, float* out) {
    if (n <= 0 || n > st->frame_length || n > INTERPOLATOR_MAX_FRAME)
        return 0;
    const int index = st->ratio_index;
    if (index == RATIO_NONE) {
        if (in != out)
            memmove(out, in, (size_t)n * sizeof *out);
        return n;
    }
    const int hist = history_len(index);
    float work[HISTORY_MAX + INTERPOLATOR_MAX_FRAME];
    memcpy(work, st->history, (size_t)hist * sizeof *work);
    memcpy(work + hist, in, (size_t)n * sizeof *work);

    const float* table = phase_table(index);
    int written = 0;
    if (index == RATIO_1_5) {
        /* output 3m + p from the window ending at input 2m + p - 1 */
        const int groups = n / 2;
        int m = 0;
#if ENGINE_SSE2
        m = interpolate_groups_vectors(st, work, hist + n, groups, out);
#endif
        for (; m < groups; m++) {
            const float* w = work + 2 * m;
            out[3 * m] = dot_product(table, w, TAPS);
            out[3 * m + 1] = dot_product(table + TAPS, w + 1, TAPS);
            out[3 * m + 2] = dot_product(table + 2 * TAPS, w + 2, TAPS);
        }
        written = 3 * groups;
    } else {
        /* outputs L n + p from the window ending at input n */
        const int up = kUp[index];
        int i = 0;
#if ENGINE_SSE2
        i = interpolate_vectors(st, work, n, out);
#endif
        for (; i < n; i++) {
            const float* w = work + i;
            for (int p = 0; p < up; p++)
                out[up * i + p] = dot_product(table + p * TAPS, w, TAPS);
        }
        written = up * n;
    }
    memcpy(st->history, work + n, (size_t)hist * sizeof *work);
    return written;
}

void interpolator_process(Interpolator* st, const float* in, float* out) {
    interpolator_process_n(st, in, st->frame_length, out);
}
