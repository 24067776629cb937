/* Float dot product in eight interleaved partial sums, which the compiler
 * turns into vector code without reassociation licence. */
#ifndef RUVO_DOT_PRODUCT_H
#define RUVO_DOT_PRODUCT_H

static inline float dot_product(const float* c, const float* x, int n) {
    float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int k = 0;
    for (; k + 8 <= n; k += 8)
        for (int j = 0; j < 8; j++)
            s[j] += c[k + j] * x[k + j];
    float tail = 0.0f;
    for (; k < n; k++)
        tail += c[k] * x[k];
    return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7])) + tail;
}

/* Symmetric filter of n taps given by its first half c[0 .. n/2 - 1] (n
 * even): pairs of samples share one product. */
static inline float dot_product_symmetric(const float* c, const float* x, int n) {
    const int half = n / 2;
    const float* r = x + n - 1;
    float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int k = 0;
    for (; k + 8 <= half; k += 8)
        for (int j = 0; j < 8; j++)
            s[j] += c[k + j] * (x[k + j] + r[-(k + j)]);
    float tail = 0.0f;
    for (; k < half; k++)
        tail += c[k] * (x[k] + r[-k]);
    return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7])) + tail;
}

#endif
