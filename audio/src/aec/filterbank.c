/* Analysis and synthesis filter banks: a 1.6-times oversampled weighted
 * overlap-add bank of 768 bands with a 480-sample hop, pre-emphasis before
 * analysis and the matching de-emphasis after synthesis. */
#include "filterbank.h"

#include "aec_simd.h"
#include "audio_settings.h"
#include "rfft768.h"

#include <windows.h>

#include <string.h>

#define HISTORY AEC_ANALYSIS_TAPS /* 4608 */
#define SYN_COLUMNS 7
#define SYN_ROWS AEC_FFT_LEN /* 768 */
#define SYN_DELAY_SIZE (SYN_COLUMNS * SYN_ROWS)

struct analyse {
    int write_pos;
    float preemph_state;
    float* history_ptr;
    float* history;            /* HISTORY samples */
    float* spectrum;           /* AEC_SPECTRUM_FLOATS, aligned */
    const float* window_table; /* analysis taps twice in a row */
    float preemph_coef;
    float preemph_gain;
    float scratch[AEC_FFT_LEN];
};

struct synth {
    float* delay; /* SYN_COLUMNS columns of SYN_ROWS, one column per frame */
    short column;
    short row_offset;
    float deemph_state;
    int columns;
    int rows;
    int delay_size;
    int window_len;
    const float* window_table; /* the prototype: tap j of sample n at 480 j + n */
    const float* current_window;
    float deemph_coef;
    float deemph_gain;
    float scratch[AEC_FFT_LEN];
};

/* q[i] += w[i] r[i]: each element on its own, so four at a time give the
 * same bits. */
static void multiply_add(float* q, const float* w, const float* r, int n) {
    int i = 0;
#if AEC_SSE2
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(q + i, _mm_add_ps(_mm_loadu_ps(q + i),
                                        _mm_mul_ps(_mm_loadu_ps(w + i), _mm_loadu_ps(r + i))));
#endif
    for (; i < n; i++)
        q[i] += w[i] * r[i];
}

/* The analysis window in the layout its kernel reads, built once. */
static float analysis_doubled[2 * HISTORY];
static INIT_ONCE windows_once = INIT_ONCE_STATIC_INIT;

static BOOL WINAPI build_windows(PINIT_ONCE once, PVOID parameter, PVOID* context) {
    (void)once;
    (void)parameter;
    (void)context;
    memcpy(analysis_doubled, aec_analysis_prototype, sizeof(float) * HISTORY);
    memcpy(analysis_doubled + HISTORY, aec_analysis_prototype, sizeof(float) * HISTORY);
    return TRUE;
}

static void init_shared_tables(void) {
    InitOnceExecuteOnce(&windows_once, build_windows, NULL, NULL);
    fft_init_tables();
}

analyse* analyse_create(void) {
    analyse* a = aec_aligned_calloc(sizeof(analyse));
    if (!a) {
        audio_log(AUDIO_LOG_FAILURE, "analyse_create: Could not allocate analysis struct");
        return NULL;
    }
    a->history = aec_aligned_calloc(sizeof(float) * HISTORY);
    if (!a->history) {
        audio_log(AUDIO_LOG_FAILURE, "analyse_create: Could not allocate analysis inbuf");
        aec_aligned_free(a);
        return NULL;
    }
    a->spectrum = aec_aligned_calloc(sizeof(float) * AEC_SPECTRUM_FLOATS);
    if (!a->spectrum) {
        audio_log(AUDIO_LOG_FAILURE, "analyse_create: Could not allocate analysis fftout in iram");
        aec_aligned_free(a->history);
        aec_aligned_free(a);
        return NULL;
    }
    init_shared_tables();
    analyse_init(a);
    return a;
}

void analyse_init(analyse* a) {
    init_shared_tables();
    a->write_pos = 0;
    a->preemph_state = 0.0f;
    a->history_ptr = a->history;
    memset(a->history, 0, sizeof(float) * HISTORY);
    memset(a->spectrum, 0, sizeof(float) * AEC_SPECTRUM_FLOATS);
    a->window_table = analysis_doubled;
    a->preemph_coef = -0.8125f;
    a->preemph_gain = 2.0f;
}

void analyse_begin_frame(analyse* a) {
    a->history_ptr = a->history;
}

const float* analyse_window_for_frame(const analyse* a) {
    return a->window_table + HISTORY - (a->write_pos + AEC_FRAME_LEN) % HISTORY;
}

void analyse_process(analyse* a, float* frame, const float* window) {
    /* Pre-emphasis. */
    float prev = a->preemph_state;
    for (int i = 0; i < AEC_FRAME_LEN; i++) {
        const float x = frame[i];
        frame[i] = (x + a->preemph_coef * prev) * a->preemph_gain;
        prev = x;
    }
    a->preemph_state = prev;

    /* Into the history ring. */
    float* ring = a->history_ptr;
    int first = HISTORY - a->write_pos;
    if (first > AEC_FRAME_LEN)
        first = AEC_FRAME_LEN;
    memcpy(ring + a->write_pos, frame, sizeof(float) * first);
    memcpy(ring, frame + first, sizeof(float) * (AEC_FRAME_LEN - first));
    a->write_pos = (a->write_pos + AEC_FRAME_LEN) % HISTORY;

    /* Fold: ring index m is the sample of age-order (m - write pos), so it
     * lands in q at (m - write pos) mod 768; window[m] is its tap. */
    float* q = a->spectrum;
    memset(q, 0, sizeof(float) * AEC_FFT_LEN);
    int idx = (HISTORY - a->write_pos) % AEC_FFT_LEN;
    int m = 0;
    while (m < HISTORY) {
        int run = AEC_FFT_LEN - idx;
        if (run > HISTORY - m)
            run = HISTORY - m;
        multiply_add(q + idx, window + m, ring + m, run);
        m += run;
        idx = 0;
    }

    (void)rfft768_forward(q, a->scratch);
}

float* analyse_spectrum(analyse* a) {
    return a->spectrum;
}

void analyse_free(analyse* a) {
    if (!a)
        return;
    aec_aligned_free(a->spectrum);
    aec_aligned_free(a->history);
    aec_aligned_free(a);
}

synth* synth_create(void) {
    synth* s = aec_aligned_calloc(sizeof(synth));
    if (!s) {
        audio_log(AUDIO_LOG_FAILURE, "synth_create: Could not allocate synthese buffer");
        return NULL;
    }
    s->delay = aec_aligned_calloc(sizeof(float) * SYN_DELAY_SIZE);
    if (!s->delay) {
        audio_log(AUDIO_LOG_FAILURE, "synth_create: Could not allocate synthese delay line");
        aec_aligned_free(s);
        return NULL;
    }
    init_shared_tables();
    synth_init(s);
    return s;
}

void synth_init(synth* s) {
    init_shared_tables();
    memset(s->delay, 0, sizeof(float) * SYN_DELAY_SIZE);
    s->column = 0;
    s->row_offset = 0;
    s->deemph_state = 0.0f;
    s->columns = SYN_COLUMNS;
    s->rows = SYN_ROWS;
    s->delay_size = SYN_DELAY_SIZE;
    s->window_len = AEC_SYNTHESIS_TAPS;
    s->window_table = aec_synthesis_prototype;
    s->current_window = aec_synthesis_prototype;
    s->deemph_coef = -0.8125f;
    s->deemph_gain = 0.5f;
}

void synth_begin_frame(synth* s) {
    s->current_window = s->window_table;
}

void synth_process(synth* s, float* spectrum, float* out) {
    rfft768_inverse(spectrum, s->scratch, 0.0f);

    s->column = (short)(s->column == 0 ? SYN_COLUMNS - 1 : s->column - 1);
    const int h = (s->row_offset + AEC_FRAME_LEN) % SYN_ROWS;
    s->row_offset = (short)h;
    const int col = s->column;

    /* This frame's column: sample k at row h + k (wrapping). */
    float* column = s->delay + col * SYN_ROWS;
    memcpy(column + h, spectrum, sizeof(float) * (size_t)(SYN_ROWS - h));
    memcpy(column, spectrum + SYN_ROWS - h, sizeof(float) * (size_t)h);

    /* Columns by age 0..6 from this frame's; tap j of output sample n is
     * w[480 j + n] on row h + n of the column of age j. */
    const float* cols[SYN_COLUMNS];
    for (int j = 0; j < SYN_COLUMNS; j++)
        cols[j] = s->delay + ((col + j) % SYN_COLUMNS) * SYN_ROWS;
    const float* w = s->current_window;
    float y[AEC_FRAME_LEN];
    int n = 0;
#if AEC_SSE2
    /* Four samples at a time, each summing its taps in order. Rows stay
     * within a column: h and n are multiples of 4, as is SYN_ROWS. */
    for (; n + 4 <= AEC_FRAME_LEN; n += 4) {
        int row = h + n;
        if (row >= SYN_ROWS)
            row -= SYN_ROWS;
        if (row + 4 > SYN_ROWS)
            break;
        __m128 acc = _mm_setzero_ps();
        for (int j = 0; j < SYN_COLUMNS; j++)
            acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(w + AEC_FRAME_LEN * j + n),
                                             _mm_loadu_ps(cols[j] + row)));
        _mm_storeu_ps(y + n, acc);
    }
#endif
    for (; n < AEC_FRAME_LEN; n++) {
        int row = h + n;
        if (row >= SYN_ROWS)
            row -= SYN_ROWS;
        float acc = 0.0f;
        for (int j = 0; j < SYN_COLUMNS; j++)
            acc += w[AEC_FRAME_LEN * j + n] * cols[j][row];
        y[n] = acc;
    }

    float prev = s->deemph_state;
    for (n = 0; n < AEC_FRAME_LEN; n++) {
        prev = y[n] * s->deemph_gain - s->deemph_coef * prev;
        out[n] = prev;
    }
    s->deemph_state = prev;
}

void synth_free(synth* s) {
    if (!s)
        return;
    aec_aligned_free(s->delay);
    aec_aligned_free(s);
}
