/* The G.729 Annex B detector object of dravonvad and its comfort-noise
 * payload. */
#include "dravon_ipp_vad.h"

#include "g729b_vad.h"

#include <math.h>
#include <stdlib.h>

#define OBJECT_MAGIC 0x44564144u /* "DVAD" */

struct DravonIPPVAD_G729FP {
    uint32_t magic;
    G729bVad* detector;
};

int DravonIPPVAD_G729FP_Init(int mode, struct DravonIPPVAD_G729FP** obj, uint8_t** payload) {
    if (obj == NULL || payload == NULL)
        return DRAVON_VAD_NULL_ARGUMENT;
    *obj = NULL;
    *payload = NULL;
    /* Modes 1 and 2 would run a whole encoder, which is not part of this
     * library. */
    if (mode != 0)
        return DRAVON_VAD_BAD_MODE;
    struct DravonIPPVAD_G729FP* o = calloc(1, sizeof *o);
    uint8_t* p = calloc(DRAVON_VAD_PAYLOAD_SIZE, 1);
    G729bVad* d = g729b_vad_create();
    if (o == NULL || p == NULL || d == NULL) {
        free(o);
        free(p);
        g729b_vad_free(d);
        return DRAVON_VAD_NO_MEMORY;
    }
    o->magic = OBJECT_MAGIC;
    o->detector = d;
    *obj = o;
    *payload = p;
    return DRAVON_VAD_OK;
}

void DravonIPPVAD_G729FP_Free(struct DravonIPPVAD_G729FP* obj, uint8_t* payload) {
    if (obj != NULL) {
        g729b_vad_free(obj->detector);
        obj->magic = 0;
        free(obj);
    }
    free(payload);
}

int DravonIPPVAD_G729FP(int mode, struct DravonIPPVAD_G729FP* obj, const int16_t* frame,
                        uint8_t* payload, int* result) {
    if (result == NULL)
        return DRAVON_VAD_NULL_ARGUMENT;
    *result = 0;
    if (mode != 0)
        return DRAVON_VAD_BAD_MODE;
    int type = DRAVON_VAD_FRAME_SPEECH;
    const int status = DravonIPPG729FPVAD(obj, frame, payload, &type);
    if (status == DRAVON_VAD_OK)
        *result = type == DRAVON_VAD_FRAME_SID ? 1 : 0;
    return status;
}

/* 127 + trunc(127.00775 k) as a byte: -1 .. 1 maps onto 0 .. 254. */
static uint8_t quantise_reflection(float k) {
    return (uint8_t)(127 + (int)(127.00775f * k));
}

int DravonIPPG729FPVAD(struct DravonIPPVAD_G729FP* obj, const int16_t* frame, uint8_t* payload,
                       int* frame_type) {
    if (frame_type != NULL)
        *frame_type = DRAVON_VAD_FRAME_SPEECH;
    if (obj == NULL || frame == NULL || payload == NULL || frame_type == NULL)
        return DRAVON_VAD_NULL_ARGUMENT;
    if (obj->magic != OBJECT_MAGIC)
        return DRAVON_VAD_BAD_OBJECT;
    if (obj->detector == NULL)
        return DRAVON_VAD_NOT_INITIALISED;

    if (g729b_vad_process(obj->detector, frame) == G729B_NOISE) {
        /* Noise level: 80 minus the background energy in dB, wrapping. */
        const float e = g729b_vad_noise_energy(obj->detector);
        payload[0] = (uint8_t)(80 - (int)floorf(e + 0.5f));
        const float* k = g729b_vad_reflection(obj->detector);
        for (int i = 0; i < G729B_ORDER; i++)
            payload[1 + i] = quantise_reflection(k[i]);
        *frame_type = DRAVON_VAD_FRAME_SID;
    }
    return DRAVON_VAD_OK;
}

float DravonIPPVAD_G729FP_NoiseEnergy(const struct DravonIPPVAD_G729FP* obj) {
    return g729b_vad_noise_energy(obj->detector);
}
