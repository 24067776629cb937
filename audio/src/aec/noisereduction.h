/* Noise reduction, residual-echo suppression and comfort noise: one real
 * gain per bin for the residual X - Y (the smaller of a noise gain and a
 * residual-echo suppression gain) and a comfort-noise spectrum that fills
 * the gap down to the noise floor. The canceller applies them as
 * O = (X - Y) * G + Z. Arrays of 320 are indexed 0..319 for bins 1..320. */
#ifndef RUVO_AEC_NOISEREDUCTION_H
#define RUVO_AEC_NOISEREDUCTION_H

#ifdef __cplusplus
extern "C" {
#endif

#define NR_BINS 320
/* Bins 1..116 (indices 0..115) make the band-wide sums. */
#define NR_SUM_BINS 116
/* Initial value of the comfort-noise generator. */
#define NR_LFSR_SEED 65537u

typedef struct noisereduction noisereduction;

noisereduction* noisereduction_create(void);
void noisereduction_init(noisereduction* nr);
/* One frame. x: microphone spectrum; xgain: this frame's exchange gain;
 * y: echo estimate (x and y 768 floats in the spectrum layout); g: 320
 * gains out; z: 320 complex values out (640 floats, z[i] for bin i + 1);
 * b: the suppression factor (the canceller passes 2.0). */
void noisereduction_process(const float* x, float xgain, noisereduction* nr, const float* y,
                            float* g, float* z, float b);
void noisereduction_free(noisereduction* nr);

/* This frame's state, read by the canceller's residue path. */
const float* noisereduction_smoothed_mic(const noisereduction* nr);      /* S_X */
const float* noisereduction_noise(const noisereduction* nr);             /* N */
const float* noisereduction_smoothed_residual(const noisereduction* nr); /* S_R */
/* Suppression output a = exchange gain x c1 x c2 of the last frame. */
float noisereduction_suppression(const noisereduction* nr);
/* The applied noise-gain floor of the last frame. */
float noisereduction_floor(const noisereduction* nr);
/* 1 when the last frame tracked the noise fast. */
int noisereduction_fast(const noisereduction* nr);

/* One step of the 18-bit comfort-noise shift register (x^18 + x^7 + 1). */
unsigned noisereduction_lfsr_step(unsigned state);

#ifdef __cplusplus
}
#endif

#endif
