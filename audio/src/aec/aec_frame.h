/* Frame and spectrum layout shared by every module of the echo canceller. */
#ifndef RUVO_AEC_FRAME_H
#define RUVO_AEC_FRAME_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 48 kHz mono float, processed in 10 ms frames. */
#define AEC_SAMPLE_RATE 48000
#define AEC_FRAME_LEN 480

/* The filter bank's transform: 768 bands of 62.5 Hz. A spectrum is 768
 * floats holding bins 0..383 as (real, imaginary) pairs; bin k is centred
 * on k * 62.5 Hz, bin 0 holds (DC, 0) and the Nyquist bin (384) is not
 * stored. Transforms are unscaled (see rfft768.h). */
#define AEC_FFT_LEN 768
#define AEC_NUM_BINS 384
#define AEC_SPECTRUM_FLOATS 768
#define AEC_BIN_HZ 62.5f

/* The canceller works on bins 1..320 (62.5 Hz to 20 kHz). */
#define AEC_FIRST_BIN 1
#define AEC_PROCESSED_BINS 320

/* Analysis followed by synthesis delays the signal by this many samples. */
#define AEC_BANK_DELAY 1056

/* Prototype filter lengths: six transform lengths and seven hops. */
#define AEC_ANALYSIS_TAPS 4608
#define AEC_SYNTHESIS_TAPS 3360

/* Alignment of spectra and module state read by vector kernels. */
#define AEC_ALIGN 64

/* 64-byte aligned, zero-filled allocation; NULL on failure. Release with
 * aec_aligned_free. */
void* aec_aligned_calloc(size_t size);
void aec_aligned_free(void* p);

#ifdef __cplusplus
}
#endif

#endif
