/* Aligned allocation for spectra and module state. */
#include "aec_frame.h"

#include <stdlib.h>
#include <string.h>

void* aec_aligned_calloc(size_t size) {
    size_t rounded = (size + AEC_ALIGN - 1) / AEC_ALIGN * AEC_ALIGN;
    if (rounded < size)
        return NULL;
    void* p = aligned_alloc(AEC_ALIGN, rounded ? rounded : AEC_ALIGN);
    if (p)
        memset(p, 0, rounded ? rounded : AEC_ALIGN);
    return p;
}

void aec_aligned_free(void* p) {
    free(p);
}
