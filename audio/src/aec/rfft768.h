/* The 768-point real FFT of the filter bank. */
#ifndef RUVO_AEC_RFFT768_H
#define RUVO_AEC_RFFT768_H

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the transform tables. Cheap after the first call and safe to call
 * from several threads at once; the create/init functions of the modules
 * that transform call it, so callers rarely need to. */
void fft_init_tables(void);

/* Forward transform in place: buffer holds 768 reals on entry and bins
 * 0..383 in the spectrum layout (aec_frame.h) on return, with
 * X[k] = sum x[n] e^(-j 2 pi k n / 768). Returns the (real) Nyquist bin.
 * scratch: 768 floats of working space. */
float rfft768_forward(float* buffer, float* scratch);

/* Inverse transform in place: buffer holds bins 0..383, nyquist the Nyquist
 * bin; on return buffer holds 768 reals, 768 times the signal (unscaled).
 * scratch: 768 floats of working space. */
void rfft768_inverse(float* buffer, float* scratch, float nyquist);

#ifdef __cplusplus
}
#endif

#endif
