/* Rate lowering by 1.5, 2, 3, 4 or 6 with fixed linear-phase FIR filters and
 * a delay line kept between blocks. */
#ifndef RUVO_DECIMATOR_H
#define RUVO_DECIMATOR_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* frame_length + span must not exceed this (the stack working buffer). */
#define DECIMATOR_MAX_SPAN_FRAME 4021
#define DECIMATOR_DELAY_LEN 180

typedef struct Decimator Decimator;

/* Zeroed state aligned to 64 bytes, or NULL when the allocation fails. */
Decimator* decimator_create(void);
void decimator_free(Decimator* st);

/* Stores the ratio index, span and block length. When frame_length + span
 * exceeds DECIMATOR_MAX_SPAN_FRAME prints "decimator_init: frame_length out
 * of range %d\n" on standard output and returns false (such a state then
 * processes nothing); else zeroes the delay line and returns true. */
bool decimator_init(Decimator* st, int ratio_index, int frame_length);

/* Down factor as output samples per `decimator_input_unit` inputs. */
int decimator_input_unit(int ratio_index);
int decimator_output_unit(int ratio_index);

/* One block of frame_length samples into frame_length / factor samples.
 * Index 0 copies. */
void decimator_process(Decimator* st, const float* in, float* out);

/* As decimator_process on the first n samples (n at most frame_length);
 * only whole input units are used, so n should be a multiple of
 * decimator_input_unit. Returns the number of samples written. */
int decimator_process_n(Decimator* st, const float* in, int n, float* out);

#ifdef __cplusplus
}
#endif

#endif
