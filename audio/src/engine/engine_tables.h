/* Coefficient tables of the engine's resamplers, generated at build time by
 * tools/engine_filter_design/design.py. Taps are listed oldest sample first;
 * every phase sums to 1.0. */
#ifndef RUVO_ENGINE_TABLES_H
#define RUVO_ENGINE_TABLES_H

#ifdef __cplusplus
extern "C" {
#endif

/* Clock-drift interpolator: 128 fractional phases of 31 taps (tap 31 is 0). */
extern const float drift_filter[128][32];

/* Interpolator phases of 30 taps: x1.5, x2, x3, x4, x6. */
extern const float interp_table_1[3][30];
extern const float interp_table_2[2][30];
extern const float interp_table_3[3][30];
extern const float interp_table_4[4][30];
extern const float interp_table_5[6][30];

/* Decimator filters: /1.5 (two phases of 45), /2, /3, /4, /6. */
extern const float decim_table_1[2][45];
extern const float decim_table_2[60];
extern const float decim_table_3[90];
extern const float decim_table_4[120];
extern const float decim_table_5[180];

/* Fixed 48000 <-> 44100 resamplers: one 64-tap phase per output of a group. */
extern const float resample_48_to_44[147][64];
extern const float resample_44_to_48[160][64];

#ifdef __cplusplus
}
#endif

#endif
