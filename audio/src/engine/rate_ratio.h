/* Ratio indices shared by the interpolator and the decimator. */
#ifndef RUVO_RATE_RATIO_H
#define RUVO_RATE_RATIO_H

#ifdef __cplusplus
extern "C" {
#endif

/* 0 no change, 1 = 1.5, 2 = 2, 3 = 3, 4 = 4, 5 = 6. */
enum {
    RATIO_NONE = 0,
    RATIO_1_5 = 1,
    RATIO_2 = 2,
    RATIO_3 = 3,
    RATIO_4 = 4,
    RATIO_6 = 5,
    RATIO_COUNT = 6
};

/* Index of a factor given as 10 x factor (15, 20, 30, 40, 60); anything
 * else is 0. */
int rate_ratio_index(int factor_x10);

/* The index itself when it is one of the above, else 0. */
int rate_ratio_valid(int ratio_index);

#ifdef __cplusplus
}
#endif

#endif
