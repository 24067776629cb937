/* Polyphase interpolator: every output is one 30-tap phase applied to the
 * 30 most recent inputs. */
#include "interpolator.h"

#include "dot_product.h"
#include "engine_tables.h"
#include "rate_ratio.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TAPS 30
#define HISTORY_MAX 30

struct Interpolator {
    int ratio_index;
    int frame_length;
    float history[HISTORY_MAX];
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
        fputs("interpolator_init: Could not allocate memory\n", stdout);
    return st;
}

void interpolator_free(Interpolator* st) {
    free(st);
}

bool interpolator_setup(Interpolator* st, int ratio_index, int frame_length) {
    st->ratio_index = rate_ratio_valid(ratio_index);
    st->frame_length = frame_length;
    memset(st->history, 0, sizeof st->history);
    return frame_length >= 0 && frame_length <= INTERPOLATOR_MAX_FRAME;
}

int interpolator_input_unit(int ratio_index) {
    return kInUnit[rate_ratio_valid(ratio_index)];
}

int interpolator_output_unit(int ratio_index) {
    return kUp[rate_ratio_valid(ratio_index)];
}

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
        for (int m = 0; 2 * m + 2 <= n; m++) {
            const float* w = work + 2 * m;
            out[written++] = dot_product(table, w, TAPS);
            out[written++] = dot_product(table + TAPS, w + 1, TAPS);
            out[written++] = dot_product(table + 2 * TAPS, w + 2, TAPS);
        }
    } else {
        /* outputs L n + p from the window ending at input n */
        const int up = kUp[index];
        for (int i = 0; i < n; i++) {
            const float* w = work + i;
            for (int p = 0; p < up; p++)
                out[written++] = dot_product(table + p * TAPS, w, TAPS);
        }
    }
    memcpy(st->history, work + n, (size_t)hist * sizeof *work);
    return written;
}

void interpolator_process(Interpolator* st, const float* in, float* out) {
    interpolator_process_n(st, in, st->frame_length, out);
}
