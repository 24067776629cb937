/* Decimator: a symmetric FIR filter evaluated once per output, on a window
 * that advances by the down factor (for 1.5, two phases per three inputs).
 * The SSE2 form computes four outputs per vector: it first splits the
 * working buffer into the down factor's polyphase streams, in which the
 * samples that consecutive outputs take lie side by side. */
#include "decimator.h"

#include "audio_settings.h"
#include "dot_product.h"
#include "engine_simd.h"
#include "engine_tables.h"
#include "rate_ratio.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#define ALIGN 64

/* Coefficients the SSE2 form reads: half of a symmetric filter (at most
 * 90), or both phases of index 1 (2 x 45). */
#define DECIMATOR_KERNEL_TAPS 90

struct Decimator {
    float delay_line[DECIMATOR_DELAY_LEN];
    int ratio_index;
    int delay_len; /* the constant DECIMATOR_DELAY_LEN */
    int span;
    int frame_length;
    /* The vector forms' view, set up with the ratio: the coefficients, and
     * where in the polyphase streams (each `stride` floats) tap k finds the
     * first lane's sample: for a symmetric filter the two samples of pair k
     * at `near_at` and `far_at`, for index 1 phase 0's and phase 1's. */
    EngineSplat splat[DECIMATOR_KERNEL_TAPS];
    int near_at[DECIMATOR_KERNEL_TAPS];
    int far_at[DECIMATOR_KERNEL_TAPS];
    int stride;
};

static const int kSpanDiv[RATIO_COUNT] = {1, 2, 3, 2, 1, 1};
static const int kDown[RATIO_COUNT] = {1, 3, 2, 3, 4, 6};
static const int kOutUnit[RATIO_COUNT] = {1, 2, 1, 1, 1, 1};
static const int kTaps[RATIO_COUNT] = {0, 45, 60, 90, 120, 180};

/* Samples of the previous block kept ahead of the next one. */
static int history_len(const Decimator* st) {
    return st->ratio_index == RATIO_1_5 ? 43 : st->span - 1;
}

static const float* filter(int ratio_index) {
    switch (ratio_index) {
    case RATIO_1_5:
        return &decim_table_1[0][0];
    case RATIO_2:
        return decim_table_2;
    case RATIO_3:
        return decim_table_3;
    case RATIO_4:
        return decim_table_4;
    default:
        return decim_table_5;
    }
}

Decimator* decimator_create(void) {
    size_t size = (sizeof(Decimator) + ALIGN - 1) / ALIGN * ALIGN;
    Decimator* st = _aligned_malloc(size, ALIGN);
    if (st)
        memset(st, 0, size);
    return st;
}

void decimator_free(Decimator* st) {
    _aligned_free(st);
}

/* The vector forms' view of the ratio. Sample j of a window that starts at
 * the streams' position 0 is stream j mod down at j / down. */
static void set_up_kernel(Decimator* st) {
    const int index = st->ratio_index;
    if (index == RATIO_NONE)
        return;
    const float* c = filter(index);
    const int down = kDown[index];
    const int taps = kTaps[index];
    st->stride = st->frame_length / down + 40;
    if (index == RATIO_1_5) {
        engine_splat(st->splat, c, 2 * taps);
        for (int k = 0; k < taps; k++) {
            st->near_at[k] = (k % 3) * st->stride + k / 3;
            st->far_at[k] = ((k + 1) % 3) * st->stride + (k + 1) / 3;
        }
        return;
    }
    engine_splat(st->splat, c, taps / 2);
    for (int k = 0; k < taps / 2; k++) {
        const int mirror = taps - 1 - k;
        st->near_at[k] = (k % down) * st->stride + k / down;
        st->far_at[k] = (mirror % down) * st->stride + mirror / down;
    }
}

bool decimator_init(Decimator* st, int ratio_index, int frame_length) {
    st->ratio_index = rate_ratio_valid(ratio_index);
    st->delay_len = DECIMATOR_DELAY_LEN;
    st->span = DECIMATOR_DELAY_LEN / kSpanDiv[st->ratio_index];
    st->frame_length = frame_length;
    if (frame_length < 0 || frame_length + st->span > DECIMATOR_MAX_SPAN_FRAME) {
        audio_log(AUDIO_LOG_FAILURE, "decimator_init: frame_length out of range %d", frame_length);
        return false;
    }
    memset(st->delay_line, 0, sizeof st->delay_line);
    set_up_kernel(st);
    return true;
}

int decimator_input_unit(int ratio_index) {
    return kDown[rate_ratio_valid(ratio_index)];
}

int decimator_output_unit(int ratio_index) {
    return kOutUnit[rate_ratio_valid(ratio_index)];
}

#if ENGINE_SSE2
/* The polyphase streams of a longest block, with their padding. */
#define STREAMS_ROOM (DECIMATOR_MAX_SPAN_FRAME + 6 * 40)

/* x[down m + r] into stream r for m < count, 0 past the len samples of x
 * (lanes that no output keeps read them). */
static void deinterleave(const float* x, int len, int down, int count, float* streams, int stride) {
    for (int r = 0; r < down; r++) {
        float* to = streams + r * stride;
        const float* from = x + r;
        const int valid = r < len ? (len - r + down - 1) / down : 0;
        const int copied = valid < count ? valid : count;
        int m = 0;
        for (; m + 4 <= copied; m += 4) {
            to[m] = from[0];
            to[m + 1] = from[down];
            to[m + 2] = from[2 * down];
            to[m + 3] = from[3 * down];
            from += 4 * down;
        }
        for (; m < copied; m++, from += down)
            to[m] = *from;
        for (; m < count; m++)
            to[m] = 0.0f;
    }
}

#if ENGINE_AVX
/* Outputs o, eight at a time, of a symmetric filter; the next output. */
ENGINE_AVX_FUNCTION static int decimate_avx(const Decimator* st, const float* streams, int o,
                                            int outputs, float* out) {
    const int index = st->ratio_index;
    const float* c = filter(index);
    for (; o + 8 <= outputs; o += 8)
        _mm256_storeu_ps(out + o, engine_dot8_symmetric(c, streams + o, st->near_at, st->far_at,
                                                        kTaps[index] / 2));
    return o;
}

/* Index 1's pairs m, eight at a time; the next pair. */
ENGINE_AVX_FUNCTION static int decimate_pairs_avx(const Decimator* st, const float* streams, int m,
                                                  int pairs, float* out) {
    const float* c = filter(RATIO_1_5);
    for (; m + 8 <= pairs; m += 8) {
        const __m256 even = engine_dot8(c, streams + m, st->near_at, 45);
        const __m256 odd = engine_dot8(c + 45, streams + m, st->far_at, 45);
        /* lanes 0-3 and 4-7 of each phase, interleaved */
        const __m256 lo = _mm256_unpacklo_ps(even, odd);
        const __m256 hi = _mm256_unpackhi_ps(even, odd);
        _mm256_storeu_ps(out + 2 * m, _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_storeu_ps(out + 2 * m + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    }
    return m;
}
#endif

/* Outputs from 0 on of a symmetric filter on the window w (len samples), in
 * vectors; the next output. */
static int decimate_vectors(const Decimator* st, const float* w, int len, int outputs, float* out) {
    const int down = kDown[st->ratio_index];
    float streams[STREAMS_ROOM];
    deinterleave(w, len, down, outputs + 35, streams, st->stride);
    int o = 0;
#if ENGINE_AVX
    if (engine_has_avx())
        o = decimate_avx(st, streams, o, outputs, out);
#endif
    for (; o + 4 <= outputs; o += 4)
        _mm_storeu_ps(out + o, engine_dot4_symmetric(st->splat, streams + o, st->near_at,
                                                     st->far_at, kTaps[st->ratio_index] / 2));
    return o;
}

/* Index 1's pairs from 0 on, on work (len samples), in vectors; the next
 * pair. Phase 0's tap k is w[3m + k], phase 1's w[3m + 1 + k]. */
static int decimate_pairs_vectors(const Decimator* st, const float* work, int len, int pairs,
                                  float* out) {
    float streams[STREAMS_ROOM];
    deinterleave(work, len, 3, pairs + 20, streams, st->stride);
    int m = 0;
#if ENGINE_AVX
    if (engine_has_avx())
        m = decimate_pairs_avx(st, streams, m, pairs, out);
#endif
    for (; m + 4 <= pairs; m += 4) {
        const __m128 even = engine_dot4(st->splat, streams + m, st->near_at, 45);
        const __m128 odd = engine_dot4(st->splat + 45, streams + m, st->far_at, 45);
        _mm_storeu_ps(out + 2 * m, _mm_unpacklo_ps(even, odd));
        _mm_storeu_ps(out + 2 * m + 4, _mm_unpackhi_ps(even, odd));
    }
    return m;
}
#endif

int decimator_process_n(Decimator* st, const float* in, int n, float* out) {
    if (n <= 0 || n > st->frame_length || n + st->span > DECIMATOR_MAX_SPAN_FRAME)
        return 0;
    const int index = st->ratio_index;
    if (index == RATIO_NONE) {
        if (in != out)
            memmove(out, in, (size_t)n * sizeof *out);
        return n;
    }
    const int hist = history_len(st);
    float work[DECIMATOR_MAX_SPAN_FRAME];
    memcpy(work, st->delay_line, (size_t)hist * sizeof *work);
    memcpy(work + hist, in, (size_t)n * sizeof *work);

    const float* c = filter(index);
    const int taps = kTaps[index];
    int written = 0;
    if (index == RATIO_1_5) {
        /* outputs 2m and 2m + 1 from windows ending at inputs 3m + 1 and
         * 3m + 2 */
        const int pairs = n / 3;
        int m = 0;
#if ENGINE_SSE2
        m = decimate_pairs_vectors(st, work, hist + n, pairs, out);
#endif
        for (; m < pairs; m++) {
            out[2 * m] = dot_product(c, work + 3 * m, taps);
            out[2 * m + 1] = dot_product(c + taps, work + 3 * m + 1, taps);
        }
        written = 2 * pairs;
    } else {
        /* output o from the window ending at input o x down */
        const int down = kDown[index];
        const float* w = work + hist - (taps - 1);
        const int outputs = n / down;
        int o = 0;
#if ENGINE_SSE2
        o = decimate_vectors(st, w, taps - 1 + n, outputs, out);
#endif
        for (; o < outputs; o++)
            out[o] = dot_product_symmetric(c, w + o * down, taps);
        written = outputs;
    }
    memcpy(st->delay_line, work + n, (size_t)hist * sizeof *work);
    return written;
}

void decimator_process(Decimator* st, const float* in, float* out) {
    decimator_process_n(st, in, st->frame_length, out);
}
