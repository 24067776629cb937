/* Impulse measurement of the analysis and synthesis banks in tandem. */
#ifndef RUVO_AEC_FILTERBANK_PROBE_H
#define RUVO_AEC_FILTERBANK_PROBE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct filterbank_impulse_result {
    int peak_delay;  /* samples from the impulse to the largest output */
    float amplitude; /* output at the bank delay (AEC_BANK_DELAY) */
    float energy;    /* output energy over input energy */
} filterbank_impulse_result;

/* Sends a unit impulse at sample `phase` (0..479) of a frame through a
 * fresh analysis bank and synthesis bank, every band passed unchanged.
 * Returns 0 on success, -1 when the banks cannot be created. */
int filterbank_measure_impulse(int phase, filterbank_impulse_result* result);

#ifdef __cplusplus
}
#endif

#endif
