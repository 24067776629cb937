/* 768-point real FFT: a 384-point complex prime-factor transform (3 x 128,
 * radix-2 decimation in frequency for the 128-point blocks) with the real
 * split around it. */
#include "rfft768.h"

#include "aec_simd.h"

#include <windows.h>

#include <math.h>
#include <string.h>

#define N_COMPLEX 384
#define N1 3
#define N2 128
#define TWIDDLES 2048

/* cos_table[i] = 0.5 cos(2 pi i / 768); cos_table[192 - i] is then
 * 0.5 sin(2 pi i / 768). */
static float cos_table[N_COMPLEX];
/* Entries 2048 - 2n .. 2048 - n - 1: e^(-j 2 pi k / 2n), k = 0..n-1, for
 * every transform size 2n = 2048 .. 2 (interleaved re, im). */
static float twiddle[2 * TWIDDLES];
/* Prime-factor maps: input slot of block k, position m (k * 128 + m), and
 * output bin of 3-point output r at l (r * 128 + l). */
static short input_map[N_COMPLEX];
static short output_map[N_COMPLEX];
static unsigned char bitrev7[N2];

static INIT_ONCE tables_once = INIT_ONCE_STATIC_INIT;

static BOOL WINAPI build_tables(PINIT_ONCE once, PVOID parameter, PVOID* context) {
    (void)once;
    (void)parameter;
    (void)context;
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < N_COMPLEX; i++)
        cos_table[i] = (float)(0.5 * cos(2.0 * pi * i / 768.0));
    for (int n = 1; n <= TWIDDLES / 2; n *= 2) {
        for (int k = 0; k < n; k++) {
            double a = -2.0 * pi * k / (2.0 * n);
            twiddle[2 * (TWIDDLES - 2 * n + k)] = (float)cos(a);
            twiddle[2 * (TWIDDLES - 2 * n + k) + 1] = (float)sin(a);
        }
    }
    for (int k = 0; k < N1; k++)
        for (int m = 0; m < N2; m++)
            input_map[k * N2 + m] = (short)((128 * k + 3 * m) % N_COMPLEX);
    for (int r = 0; r < N1; r++)
        for (int l = 0; l < N2; l++)
            output_map[r * N2 + l] = (short)((256 * r + 129 * l) % N_COMPLEX);
    for (int i = 0; i < N2; i++) {
        int r = 0;
        for (int b = 0; b < 7; b++)
            if (i & (1 << b))
                r |= 1 << (6 - b);
        bitrev7[i] = (unsigned char)r;
    }
    return TRUE;
}

void fft_init_tables(void) {
    InitOnceExecuteOnce(&tables_once, build_tables, NULL, NULL);
}

/* 128-point radix-2 decimation in frequency, in place; the result is in
 * bit-reversed order. */
static void fft128_dif(float* x) {
#if AEC_SSE2
    const int last = 4; /* the two-point stage is done below */
#else
    const int last = 2;
#endif
    for (int len = N2; len >= last; len /= 2) {
        const int half = len / 2;
        const float* tw = twiddle + 2 * (TWIDDLES - len);
        for (int g = 0; g < N2; g += len) {
            float* top = x + 2 * g;
            float* bot = x + 2 * (g + half);
            int k = 0;
#if AEC_SSE2
            /* re = dr wr + (-(di wi)), im = di wr + dr wi */
            const __m128 neg_re =
                _mm_castsi128_ps(_mm_setr_epi32((int)0x80000000u, 0, (int)0x80000000u, 0));
            for (; k + 2 <= half; k += 2) {
                const __m128 a = _mm_loadu_ps(top + 2 * k), b = _mm_loadu_ps(bot + 2 * k);
                const __m128 d = _mm_sub_ps(a, b);
                const __m128 w = _mm_loadu_ps(tw + 2 * k);
                const __m128 wr = _mm_shuffle_ps(w, w, _MM_SHUFFLE(2, 2, 0, 0));
                const __m128 wi = _mm_shuffle_ps(w, w, _MM_SHUFFLE(3, 3, 1, 1));
                const __m128 ds = _mm_shuffle_ps(d, d, _MM_SHUFFLE(2, 3, 0, 1));
                _mm_storeu_ps(top + 2 * k, _mm_add_ps(a, b));
                _mm_storeu_ps(bot + 2 * k, _mm_add_ps(_mm_mul_ps(d, wr),
                                                      _mm_xor_ps(_mm_mul_ps(ds, wi), neg_re)));
            }
#endif
            for (; k < half; k++) {
                float ar = top[2 * k], ai = top[2 * k + 1];
                float br = bot[2 * k], bi = bot[2 * k + 1];
                float dr = ar - br, di = ai - bi;
                float wr = tw[2 * k], wi = tw[2 * k + 1];
                top[2 * k] = ar + br;
                top[2 * k + 1] = ai + bi;
                bot[2 * k] = dr * wr - di * wi;
                bot[2 * k + 1] = dr * wi + di * wr;
            }
        }
    }
#if AEC_SSE2
    /* Two-point stage, two groups at a time, with its (1, 0) twiddle. */
    const __m128 neg_re =
        _mm_castsi128_ps(_mm_setr_epi32((int)0x80000000u, 0, (int)0x80000000u, 0));
    const float* tw = twiddle + 2 * (TWIDDLES - 2);
    const __m128 wr = _mm_set1_ps(tw[0]), wi = _mm_set1_ps(tw[1]);
    for (int g = 0; g < N2; g += 4) {
        const __m128 v0 = _mm_loadu_ps(x + 2 * g), v1 = _mm_loadu_ps(x + 2 * g + 4);
        const __m128 a = _mm_movelh_ps(v0, v1), b = _mm_movehl_ps(v1, v0);
        const __m128 d = _mm_sub_ps(a, b);
        const __m128 ds = _mm_shuffle_ps(d, d, _MM_SHUFFLE(2, 3, 0, 1));
        const __m128 top = _mm_add_ps(a, b);
        const __m128 bot = _mm_add_ps(_mm_mul_ps(d, wr), _mm_xor_ps(_mm_mul_ps(ds, wi), neg_re));
        _mm_storeu_ps(x + 2 * g, _mm_movelh_ps(top, bot));
        _mm_storeu_ps(x + 2 * g + 4, _mm_movehl_ps(bot, top));
    }
#endif
}

/* Unscaled forward 384-point complex DFT of z (interleaved) into z, using
 * scratch (768 floats). */
static void dft384(float* z, float* scratch) {
    for (int i = 0; i < N_COMPLEX; i++)
        memcpy(scratch + 2 * i, z + 2 * input_map[i], 2 * sizeof(float));
    for (int k = 0; k < N1; k++)
        fft128_dif(scratch + 2 * N2 * k);
    const float s3 = 0.8660254f;
    int l = 0;
#if AEC_SSE2
    /* Outputs l and l + 1 together (bitrev7[l + 1] = bitrev7[l] + 64 for
     * even l), each lane pair doing the scalar loop's operations. */
    const __m128 half = _mm_set1_ps(0.5f), s3v = _mm_set1_ps(s3);
    const __m128 neg_im =
        _mm_castsi128_ps(_mm_setr_epi32(0, (int)0x80000000u, 0, (int)0x80000000u));
    for (; l < N2; l += 2) {
        const int p = bitrev7[l], q = p + N2 / 2;
        __m128 y0 = _mm_loadl_pi(_mm_setzero_ps(), (const __m64*)(scratch + 2 * p));
        __m128 y1 = _mm_loadl_pi(_mm_setzero_ps(), (const __m64*)(scratch + 2 * (N2 + p)));
        __m128 y2 = _mm_loadl_pi(_mm_setzero_ps(), (const __m64*)(scratch + 2 * (2 * N2 + p)));
        y0 = _mm_loadh_pi(y0, (const __m64*)(scratch + 2 * q));
        y1 = _mm_loadh_pi(y1, (const __m64*)(scratch + 2 * (N2 + q)));
        y2 = _mm_loadh_pi(y2, (const __m64*)(scratch + 2 * (2 * N2 + q)));
        const __m128 s = _mm_add_ps(y1, y2), d = _mm_sub_ps(y1, y2);
        const __m128 m = _mm_sub_ps(y0, _mm_mul_ps(half, s));
        const __m128 t = _mm_mul_ps(s3v, d);
        /* (s3 di, -(s3 dr)) */
        const __m128 u = _mm_xor_ps(_mm_shuffle_ps(t, t, _MM_SHUFFLE(2, 3, 0, 1)), neg_im);
        const __m128 o0 = _mm_add_ps(y0, s), o1 = _mm_add_ps(m, u), o2 = _mm_sub_ps(m, u);
        _mm_storel_pi((__m64*)(z + 2 * output_map[l]), o0);
        _mm_storeh_pi((__m64*)(z + 2 * output_map[l + 1]), o0);
        _mm_storel_pi((__m64*)(z + 2 * output_map[N2 + l]), o1);
        _mm_storeh_pi((__m64*)(z + 2 * output_map[N2 + l + 1]), o1);
        _mm_storel_pi((__m64*)(z + 2 * output_map[2 * N2 + l]), o2);
        _mm_storeh_pi((__m64*)(z + 2 * output_map[2 * N2 + l + 1]), o2);
    }
#endif
    for (; l < N2; l++) {
        const int p = bitrev7[l];
        const float* y0 = scratch + 2 * p;
        const float* y1 = scratch + 2 * (N2 + p);
        const float* y2 = scratch + 2 * (2 * N2 + p);
        float sr = y1[0] + y2[0], si = y1[1] + y2[1];
        float dr = y1[0] - y2[0], di = y1[1] - y2[1];
        float mr = y0[0] - 0.5f * sr, mi = y0[1] - 0.5f * si;
        float* o0 = z + 2 * output_map[l];
        float* o1 = z + 2 * output_map[N2 + l];
        float* o2 = z + 2 * output_map[2 * N2 + l];
        o0[0] = y0[0] + sr;
        o0[1] = y0[1] + si;
        /* -j s3 (dr + j di) = s3 di - j s3 dr */
        o1[0] = mr + s3 * di;
        o1[1] = mi - s3 * dr;
        o2[0] = mr - s3 * di;
        o2[1] = mi + s3 * dr;
    }
}

float rfft768_forward(float* buffer, float* scratch) {
    fft_init_tables();
    dft384(buffer, scratch);
    float* z = buffer;
    const float re0 = z[0], im0 = z[1];
    z[0] = re0 + im0;
    z[1] = 0.0f;
    int i = 1;
#if AEC_SSE2
    /* Bins i..i+3 and their mirrors 384-i..381-i, one pair per lane, each
     * with the scalar loop's operations. */
    const __m128 half = _mm_set1_ps(0.5f), neg_half = _mm_set1_ps(-0.5f);
    for (; i + 3 < 192; i += 4) {
        float* a = z + 2 * i;
        float* b = z + 2 * (N_COMPLEX - i - 3); /* bins 381-i..384-i */
        const __m128 a0 = _mm_loadu_ps(a), a1 = _mm_loadu_ps(a + 4);
        const __m128 b0 = _mm_loadu_ps(b), b1 = _mm_loadu_ps(b + 4);
        const __m128 ar = aec_real4(a0, a1), ai = aec_imag4(a0, a1);
        const __m128 br = _mm_shuffle_ps(b1, b0, _MM_SHUFFLE(0, 2, 0, 2));
        const __m128 bi = _mm_shuffle_ps(b1, b0, _MM_SHUFFLE(1, 3, 1, 3));
        const __m128 ci = _mm_loadu_ps(cos_table + i);
        const __m128 sr = _mm_loadu_ps(cos_table + 189 - i);
        const __m128 si = _mm_shuffle_ps(sr, sr, _MM_SHUFFLE(0, 1, 2, 3));
        const __m128 l = _mm_mul_ps(half, _mm_add_ps(ar, br));
        const __m128 d = _mm_sub_ps(ar, br), s = _mm_add_ps(ai, bi), e = _mm_sub_ps(ai, bi);
        const __m128 cd = _mm_mul_ps(ci, d), sd = _mm_mul_ps(si, d);
        const __m128 cs = _mm_mul_ps(ci, s), ss = _mm_mul_ps(si, s);
        const __m128 na0 = _mm_add_ps(_mm_sub_ps(l, sd), cs);
        const __m128 na1 = _mm_sub_ps(_mm_sub_ps(_mm_mul_ps(half, e), cd), ss);
        const __m128 nb0 = _mm_sub_ps(_mm_add_ps(l, sd), cs);
        const __m128 nb1 = _mm_sub_ps(_mm_sub_ps(_mm_mul_ps(neg_half, e), cd), ss);
        _mm_storeu_ps(a, _mm_unpacklo_ps(na0, na1));
        _mm_storeu_ps(a + 4, _mm_unpackhi_ps(na0, na1));
        const __m128 lo = _mm_unpacklo_ps(nb0, nb1), hi = _mm_unpackhi_ps(nb0, nb1);
        _mm_storeu_ps(b + 4, _mm_shuffle_ps(lo, lo, _MM_SHUFFLE(1, 0, 3, 2)));
        _mm_storeu_ps(b, _mm_shuffle_ps(hi, hi, _MM_SHUFFLE(1, 0, 3, 2)));
    }
#endif
    for (; i < 192; i++) {
        float* a = z + 2 * i;
        float* b = z + 2 * (N_COMPLEX - i);
        const float ci = cos_table[i], si = cos_table[192 - i];
        const float l = 0.5f * (a[0] + b[0]);
        const float d = a[0] - b[0];
        const float s = a[1] + b[1];
        const float e = a[1] - b[1];
        a[0] = l - si * d + ci * s;
        a[1] = 0.5f * e - ci * d - si * s;
        b[0] = l + si * d - ci * s;
        b[1] = -0.5f * e - ci * d - si * s;
    }
    z[2 * 192 + 1] = -z[2 * 192 + 1];
    return re0 - im0;
}

void rfft768_inverse(float* buffer, float* scratch, float nyquist) {
    fft_init_tables();
    float* z = buffer;
    const float dc = z[0];
    z[0] = dc + nyquist;
    z[1] = dc - nyquist;
    for (int i = 1; i < 192; i++) {
        float* a = z + 2 * i;
        float* b = z + 2 * (N_COMPLEX - i);
        const float c = 2.0f * cos_table[i], s = 2.0f * cos_table[192 - i];
        const float ar = a[0], ai = a[1], br = b[0], bi = b[1];
        /* Z[i] = (A + conj B) + j e^(j theta) (A - conj B) */
        const float er = ar + br, ei = ai - bi; /* A + conj B */
        const float fr = ar - br, fi = ai + bi; /* A - conj B */
        /* j (c + j s)(fr + j fi) = j((c fr - s fi) + j(c fi + s fr)) */
        a[0] = er - (c * fi + s * fr);
        a[1] = ei + (c * fr - s * fi);
        /* Z[384 - i] = (B + conj A) + j (-c + j s)(B - conj A) */
        const float gr = br + ar, gi = bi - ai; /* B + conj A */
        const float hr = br - ar, hi = bi + ai; /* B - conj A */
        b[0] = gr - (-c * hi + s * hr);
        b[1] = gi + (-c * hr - s * hi);
    }
    z[2 * 192] = 2.0f * z[2 * 192];
    z[2 * 192 + 1] = -2.0f * z[2 * 192 + 1];
    /* Unscaled inverse through the forward transform: conj, DFT, conj. */
    for (int i = 0; i < N_COMPLEX; i++)
        z[2 * i + 1] = -z[2 * i + 1];
    dft384(z, scratch);
    for (int i = 0; i < N_COMPLEX; i++)
        z[2 * i + 1] = -z[2 * i + 1];
}
