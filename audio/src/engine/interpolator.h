/* Rate raising by 1.5, 2, 3, 4 or 6 with fixed linear-phase polyphase FIR
 * filters and a history kept between blocks. */
#ifndef RUVO_INTERPOLATOR_H
#define RUVO_INTERPOLATOR_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest block the stack working buffer takes. */
#define INTERPOLATOR_MAX_FRAME 3870

typedef struct Interpolator Interpolator;

/* Zeroed state, or NULL (with a message on standard output) when the
 * allocation fails. */
Interpolator* interpolator_init(void);
void interpolator_free(Interpolator* st);

/* Stores the ratio index and block length and zeroes the history; false
 * when frame_length is beyond INTERPOLATOR_MAX_FRAME (such a state then
 * processes nothing). */
bool interpolator_setup(Interpolator* st, int ratio_index, int frame_length);

/* Up factor as output samples per `interpolator_input_unit` inputs. */
int interpolator_input_unit(int ratio_index);
int interpolator_output_unit(int ratio_index);

/* One block of frame_length samples into frame_length x factor samples.
 * Index 0 copies (nothing when in and out are the same buffer). */
void interpolator_process(Interpolator* st, const float* in, float* out);

/* As interpolator_process on the first n samples (n at most frame_length);
 * only whole input units are used, so n should be a multiple of
 * interpolator_input_unit. Returns the number of samples written. */
int interpolator_process_n(Interpolator* st, const float* in, int n, float* out);

#ifdef __cplusplus
}
#endif

#endif
