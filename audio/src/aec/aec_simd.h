/* Whether the signal-processing kernels take their SSE2 forms, and the
 * helpers they share. SSE2 is the baseline of every x86 target. Each kernel
 * also has a portable form that does each sum's operations in the same
 * order, so both give the same bits; AEC_PORTABLE_C selects the portable
 * forms everywhere. */
#ifndef RUVO_AEC_SIMD_H
#define RUVO_AEC_SIMD_H

#if !defined(AEC_PORTABLE_C) &&                                                                    \
    (defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2))
#define AEC_SSE2 1
#include <emmintrin.h>
#else
#define AEC_SSE2 0
#endif

#if AEC_SSE2
/* Real and imaginary parts of four interleaved complex values, v0 holding
 * the first two and v1 the last two. */
static inline __m128 aec_real4(__m128 v0, __m128 v1) {
    return _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0));
}
static inline __m128 aec_imag4(__m128 v0, __m128 v1) {
    return _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1));
}
#endif

#endif
