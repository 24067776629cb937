/* The vector forms of the sample-rate converters and the kernels they
 * share. Each output is one lane of a vector: four outputs at a time with
 * SSE2 (the baseline of every x86 target), eight with AVX where the
 * processor has it (GCC and Clang builds choose at run time). Every lane
 * does its sums in the order of the portable dot products of dot_product.h,
 * so all forms give the same bits; ENGINE_PORTABLE_C selects the portable
 * forms everywhere. */
#ifndef RUVO_ENGINE_SIMD_H
#define RUVO_ENGINE_SIMD_H

#if !defined(ENGINE_PORTABLE_C) &&                                                                 \
    (defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2))
#define ENGINE_SSE2 1
#include <emmintrin.h>
#else
#define ENGINE_SSE2 0
#endif

#if ENGINE_SSE2 && defined(__GNUC__)
#define ENGINE_AVX 1
#include <immintrin.h>
#define ENGINE_AVX_FUNCTION __attribute__((target("avx")))
/* Whether this processor and system run AVX code. */
static inline int engine_has_avx(void) {
    return __builtin_cpu_supports("avx");
}
#else
#define ENGINE_AVX 0
#endif

/* A coefficient in every lane of an SSE2 vector. */
typedef struct {
    float v[4];
} EngineSplat;

static inline void engine_splat(EngineSplat* to, const float* from, int count) {
    for (int k = 0; k < count; k++)
        to[k].v[0] = to[k].v[1] = to[k].v[2] = to[k].v[3] = from[k];
}

/* The kernels: n dot products at once of the coefficients c with samples
 * that lie, for tap k, at base + at[k] (the first lane's; the others'
 * follow it; for the _next forms at base + k), each as dot_product does it: tap k into partial k
 * mod 8 while eight remain, the rest into a tail, then ((s0 + s4) + (s1 + s5)) + ((s2 + s6) + (s3 +
 * s7)) + tail. The symmetric forms add the samples of taps k and taps - 1 - k (at base + near_at[k]
 * and base + far_at[k]) before the product, as dot_product_symmetric does. */
#define ENGINE_DOT_BODY(VEC, ZERO, ADD, MUL, LOAD, COEF, PAIR)                                     \
    VEC s0 = ZERO, s1 = ZERO, s2 = ZERO, s3 = ZERO, s4 = ZERO, s5 = ZERO, s6 = ZERO, s7 = ZERO;    \
    VEC tail = ZERO;                                                                               \
    int k = 0;                                                                                     \
    for (; k + 8 <= n; k += 8) {                                                                   \
        s0 = ADD(s0, MUL(COEF(k), PAIR(k)));                                                       \
        s1 = ADD(s1, MUL(COEF(k + 1), PAIR(k + 1)));                                               \
        s2 = ADD(s2, MUL(COEF(k + 2), PAIR(k + 2)));                                               \
        s3 = ADD(s3, MUL(COEF(k + 3), PAIR(k + 3)));                                               \
        s4 = ADD(s4, MUL(COEF(k + 4), PAIR(k + 4)));                                               \
        s5 = ADD(s5, MUL(COEF(k + 5), PAIR(k + 5)));                                               \
        s6 = ADD(s6, MUL(COEF(k + 6), PAIR(k + 6)));                                               \
        s7 = ADD(s7, MUL(COEF(k + 7), PAIR(k + 7)));                                               \
    }                                                                                              \
    for (; k < n; k++)                                                                             \
        tail = ADD(tail, MUL(COEF(k), PAIR(k)));                                                   \
    return ADD(ADD(ADD(ADD(s0, s4), ADD(s1, s5)), ADD(ADD(s2, s6), ADD(s3, s7))), tail)

#if ENGINE_SSE2
#define ENGINE_SSE_COEF(k) _mm_loadu_ps(c[k].v)
#define ENGINE_SSE_ONE(k) _mm_loadu_ps(base + at[k])
#define ENGINE_SSE_NEXT(k) _mm_loadu_ps(base + (k))
#define ENGINE_SSE_TWO(k)                                                                          \
    _mm_add_ps(_mm_loadu_ps(base + near_at[k]), _mm_loadu_ps(base + far_at[k]))

static inline __m128 engine_dot4(const EngineSplat* c, const float* base, const int* at, int n) {
    ENGINE_DOT_BODY(__m128, _mm_setzero_ps(), _mm_add_ps, _mm_mul_ps, _mm_loadu_ps, ENGINE_SSE_COEF,
                    ENGINE_SSE_ONE);
}

/* As engine_dot4 with tap k at base + k. */
static inline __m128 engine_dot4_next(const EngineSplat* c, const float* base, int n) {
    ENGINE_DOT_BODY(__m128, _mm_setzero_ps(), _mm_add_ps, _mm_mul_ps, _mm_loadu_ps, ENGINE_SSE_COEF,
                    ENGINE_SSE_NEXT);
}

static inline __m128 engine_dot4_symmetric(const EngineSplat* c, const float* base,
                                           const int* near_at, const int* far_at, int n) {
    ENGINE_DOT_BODY(__m128, _mm_setzero_ps(), _mm_add_ps, _mm_mul_ps, _mm_loadu_ps, ENGINE_SSE_COEF,
                    ENGINE_SSE_TWO);
}
#endif

#if ENGINE_AVX
#define ENGINE_AVX_COEF(k) _mm256_broadcast_ss(c + (k))
#define ENGINE_AVX_ONE(k) _mm256_loadu_ps(base + at[k])
#define ENGINE_AVX_NEXT(k) _mm256_loadu_ps(base + (k))
#define ENGINE_AVX_TWO(k)                                                                          \
    _mm256_add_ps(_mm256_loadu_ps(base + near_at[k]), _mm256_loadu_ps(base + far_at[k]))

ENGINE_AVX_FUNCTION static inline __m256 engine_dot8(const float* c, const float* base,
                                                     const int* at, int n) {
    ENGINE_DOT_BODY(__m256, _mm256_setzero_ps(), _mm256_add_ps, _mm256_mul_ps, _mm256_loadu_ps,
                    ENGINE_AVX_COEF, ENGINE_AVX_ONE);
}

ENGINE_AVX_FUNCTION static inline __m256 engine_dot8_next(const float* c, const float* base,
                                                          int n) {
    ENGINE_DOT_BODY(__m256, _mm256_setzero_ps(), _mm256_add_ps, _mm256_mul_ps, _mm256_loadu_ps,
                    ENGINE_AVX_COEF, ENGINE_AVX_NEXT);
}

ENGINE_AVX_FUNCTION static inline __m256 engine_dot8_symmetric(const float* c, const float* base,
                                                               const int* near_at,
                                                               const int* far_at, int n) {
    ENGINE_DOT_BODY(__m256, _mm256_setzero_ps(), _mm256_add_ps, _mm256_mul_ps, _mm256_loadu_ps,
                    ENGINE_AVX_COEF, ENGINE_AVX_TWO);
}
#endif

#endif
