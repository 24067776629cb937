/* Exchange handling: decides every frame whether the residual after echo
 * compensation still correlates with the loudspeaker, and turns that into
 * the exchange gain x (0 = echo left in the residual, 1 = clean). One
 * loudspeaker history per loudspeaker channel records a band of its
 * spectrum; the microphone side correlates the residual with them at lags
 * of 0..9 frames. */
#ifndef RUVO_AEC_EXCHNDL_H
#define RUVO_AEC_EXCHNDL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Frames of loudspeaker history, and lags correlated. */
#define EXCHNDL_LAGS 10
/* The band: spectrum bins 6..17 (375 .. 1062.5 Hz), 12 complex values. */
#define EXCHNDL_FIRST_FLOAT 12
#define EXCHNDL_BAND_FLOATS 24
#define EXCHNDL_MAX_CHANNELS 2

typedef struct lsexchndl lsexchndl;
typedef struct micexchndl micexchndl;

lsexchndl* lsexchndl_create(void);
void lsexchndl_init(lsexchndl* ls);
/* Records one frame of this channel's loudspeaker spectrum l (768 floats),
 * scaled by the loudspeaker gain. */
void lsexchndl_process(lsexchndl* ls, const float* l, float gain);
/* Smoothed band energy of the latest frame. */
float lsexchndl_energy(const lsexchndl* ls);
void lsexchndl_free(lsexchndl* ls);

micexchndl* micexchndl_create(void);
/* channels: loudspeaker channels, 1 or 2 (clamped into that range). */
void micexchndl_init(micexchndl* mic, int channels);
/* One decision. histories: one per loudspeaker channel, already updated for
 * this frame; x: microphone spectrum; y: echo estimate (both 768 floats). */
void micexchndl_process(const lsexchndl* const* histories, micexchndl* mic, const float* x,
                        const float* y);
/* The exchange gain x in [0, 1]. */
float micexchndl_gain(const micexchndl* mic);
void micexchndl_free(micexchndl* mic);

#ifdef __cplusplus
}
#endif

#endif
