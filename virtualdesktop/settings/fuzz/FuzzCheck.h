// The settings agent's fuzz targets' rule check: a rule that does not hold
// is named on the standard error before the fuzzer reports the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define check(holds)                                                                            \
    do {                                                                                        \
        if (!(holds)) {                                                                         \
            std::fprintf(stderr, "%s:%d: %s does not hold\n", __FILE__, __LINE__, #holds);       \
            std::abort();                                                                       \
        }                                                                                       \
    } while (false)
