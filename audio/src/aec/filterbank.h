/* Analysis and synthesis filter banks: 768 bands, 480-sample hop. */
#ifndef RUVO_AEC_FILTERBANK_H
#define RUVO_AEC_FILTERBANK_H

#include "aec_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct analyse analyse;
typedef struct synth synth;

/* Analysis bank: one per microphone and per loudspeaker channel.
 * Per frame: analyse_begin_frame, then analyse_process with the window that
 * analyse_window_for_frame gave for this frame (the microphone bank's serves
 * every bank, as all of them advance in step). */
analyse* analyse_create(void);
void analyse_init(analyse* a);
void analyse_begin_frame(analyse* a);
const float* analyse_window_for_frame(const analyse* a);
/* frame: 480 samples, pre-emphasised in place. The spectrum is then in
 * analyse_spectrum(a). */
void analyse_process(analyse* a, float* frame, const float* window);
/* This frame's spectrum (768 floats, spectrum layout, 64-byte aligned). */
float* analyse_spectrum(analyse* a);
void analyse_free(analyse* a);

/* Synthesis bank. Per frame: synth_begin_frame, then synth_process. */
synth* synth_create(void);
void synth_init(synth* s);
void synth_begin_frame(synth* s);
/* spectrum: 768 floats (bins 0..383, Nyquist taken as 0), overwritten.
 * out: 480 samples. */
void synth_process(synth* s, float* spectrum, float* out);
void synth_free(synth* s);

/* The prototype filters in time order (generated table). */
extern const float aec_analysis_prototype[AEC_ANALYSIS_TAPS];
extern const float aec_synthesis_prototype[AEC_SYNTHESIS_TAPS];

#ifdef __cplusplus
}
#endif

#endif
