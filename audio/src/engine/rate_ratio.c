/* Ratio index of a rate factor. */
#include "rate_ratio.h"

int rate_ratio_index(int factor_x10) {
    switch (factor_x10) {
    case 15:
        return RATIO_1_5;
    case 20:
        return RATIO_2;
    case 30:
        return RATIO_3;
    case 40:
        return RATIO_4;
    case 60:
        return RATIO_6;
    default:
        return RATIO_NONE;
    }
}

int rate_ratio_valid(int ratio_index) {
    return ratio_index >= 0 && ratio_index < RATIO_COUNT ? ratio_index : RATIO_NONE;
}
