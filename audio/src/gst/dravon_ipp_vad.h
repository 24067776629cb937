/* The G.729 Annex B detector object of dravonvad: one decision per 10 ms
 * frame of 8 kHz 16-bit audio and, for noise, an RFC 3389 comfort-noise
 * payload (noise level and ten reflection coefficients). */
#ifndef DRAVON_IPP_VAD_H
#define DRAVON_IPP_VAD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DRAVON_VAD_PAYLOAD_SIZE 160 /* payload buffer; the first 11 bytes are used */
#define DRAVON_VAD_CN_FRAME_SIZE 11

/* Frame types reported by DravonIPPG729FPVAD. */
enum { DRAVON_VAD_FRAME_SID = 1, DRAVON_VAD_FRAME_SPEECH = 3 };

/* Results. */
enum {
    DRAVON_VAD_OK = 0,
    DRAVON_VAD_NOT_INITIALISED = -5,
    DRAVON_VAD_BAD_OBJECT = -8,
    DRAVON_VAD_NULL_ARGUMENT = -10,
    DRAVON_VAD_NO_MEMORY = -9,
    DRAVON_VAD_BAD_MODE = -7,
};

/* The object type shares its name with the classifying entry point, so it
 * is always spelt with its struct tag. */
struct DravonIPPVAD_G729FP;

/* Creates the detector object and its payload buffer (160 bytes, cleared).
 * Only mode 0 (the detector alone) is available. DRAVON_VAD_OK, or an error
 * with *obj and *payload NULL. */
int DravonIPPVAD_G729FP_Init(int mode, struct DravonIPPVAD_G729FP** obj, uint8_t** payload);

/* Classifies one frame of 80 samples: *result 1 when the detector reports a
 * comfort-noise frame (written to payload), 0 for speech. */
int DravonIPPVAD_G729FP(int mode, struct DravonIPPVAD_G729FP* obj, const int16_t* frame,
                        uint8_t* payload, int* result);

/* Frees the object and the payload buffer from the same Init (either may be
 * NULL). */
void DravonIPPVAD_G729FP_Free(struct DravonIPPVAD_G729FP* obj, uint8_t* payload);

/* One frame through the Annex B detector: *frame_type DRAVON_VAD_FRAME_SID
 * with the comfort-noise frame in payload, or DRAVON_VAD_FRAME_SPEECH. */
int DravonIPPG729FPVAD(struct DravonIPPVAD_G729FP* obj, const int16_t* frame, uint8_t* payload,
                       int* frame_type);

/* The detector's running background-noise energy in dB (for tests and
 * diagnostics). */
float DravonIPPVAD_G729FP_NoiseEnergy(const struct DravonIPPVAD_G729FP* obj);

#ifdef __cplusplus
}
#endif

#endif
