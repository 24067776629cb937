/* Decimator: a symmetric FIR filter evaluated once per output, on a window
 * that advances by the down factor (for 1.5, two phases per three inputs). */
#include "decimator.h"

#include "dot_product.h"
#include "engine_tables.h"
#include "rate_ratio.h"

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ALIGN 64

struct Decimator {
    float delay_line[DECIMATOR_DELAY_LEN];
    int ratio_index;
    int delay_len; /* the constant DECIMATOR_DELAY_LEN */
    int span;
    int frame_length;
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

bool decimator_init(Decimator* st, int ratio_index, int frame_length) {
    st->ratio_index = rate_ratio_valid(ratio_index);
    st->delay_len = DECIMATOR_DELAY_LEN;
    st->span = DECIMATOR_DELAY_LEN / kSpanDiv[st->ratio_index];
    st->frame_length = frame_length;
    if (frame_length < 0 || frame_length + st->span > DECIMATOR_MAX_SPAN_FRAME) {
        printf("decimator_init: frame_length out of range %d\n", frame_length);
        return false;
    }
    memset(st->delay_line, 0, sizeof st->delay_line);
    return true;
}

int decimator_input_unit(int ratio_index) {
    return kDown[rate_ratio_valid(ratio_index)];
}

int decimator_output_unit(int ratio_index) {
    return kOutUnit[rate_ratio_valid(ratio_index)];
}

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
         * 3m + 2; the second phase is the first reversed */
        for (int m = 0; 3 * m + 3 <= n; m++) {
            out[written++] = dot_product(c, work + 3 * m, taps);
            out[written++] = dot_product(c + taps, work + 3 * m + 1, taps);
        }
    } else {
        /* output o from the window ending at input o x down */
        const int down = kDown[index];
        const float* w = work + hist - (taps - 1);
        for (int o = 0; (o + 1) * down <= n; o++)
            out[written++] = dot_product_symmetric(c, w + o * down, taps);
    }
    memcpy(st->delay_line, work + n, (size_t)hist * sizeof *work);
    return written;
}

void decimator_process(Decimator* st, const float* in, float* out) {
    decimator_process_n(st, in, st->frame_length, out);
}
