/* ITU-T G.729 Annex B voice-activity detection on 10 ms frames of 8 kHz
 * 16-bit audio: the LP analysis front end (hybrid window, autocorrelation,
 * lag window, Levinson-Durbin to order 10, line spectral pairs and
 * frequencies) and the detector with its background-noise statistics. */
#ifndef G729B_VAD_H
#define G729B_VAD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define G729B_FRAME 80 /* samples per frame */
#define G729B_ORDER 10 /* prediction order */

enum { G729B_NOISE = 0, G729B_VOICE = 1 };

typedef struct G729bVad G729bVad;

/* A detector in its initial state; NULL when memory runs out. */
G729bVad* g729b_vad_create(void);
void g729b_vad_free(G729bVad* vad);

/* Back to the initial state: empty analysis history, frame counter 0,
 * previous decisions voice. */
void g729b_vad_reset(G729bVad* vad);

/* Analyses one frame of G729B_FRAME samples and decides; G729B_VOICE or
 * G729B_NOISE. */
int g729b_vad_process(G729bVad* vad, const int16_t frame[G729B_FRAME]);

/* The reflection coefficients k1 .. k10 of the last frame's prediction
 * (those of the frame before when its recursion was unstable). A(z) = 1 +
 * a1 z^-1 + ..., so k1 = -r(1) / r(0). */
const float* g729b_vad_reflection(const G729bVad* vad);

/* The running mean of the background noise's full-band energy, in dB. */
float g729b_vad_noise_energy(const G729bVad* vad);

/* Frames analysed so far; after 32767 the count continues at 256. */
int g729b_vad_frame_count(const G729bVad* vad);

/* Levinson-Durbin recursion to order G729B_ORDER on r[0 .. G729B_ORDER]:
 * the filter a[0 .. G729B_ORDER] (a[0] = 1) and the reflection coefficients
 * k[0 .. G729B_ORDER - 1]. Returns 0, or -1 when the recursion is unstable
 * (r(0) not positive or a reflection coefficient of magnitude 0.9995 or
 * more); a and k are then unspecified. */
int g729b_levinson(const float* r, float* a, float* k);

/* The line spectral pairs (cosines of the line spectral frequencies, in
 * decreasing order) of a[0 .. G729B_ORDER]. Returns 0, or -1 when fewer
 * than G729B_ORDER roots were found (lsp then unspecified). */
int g729b_lpc_to_lsp(const float* a, float* lsp);

#ifdef __cplusplus
}
#endif

#endif
