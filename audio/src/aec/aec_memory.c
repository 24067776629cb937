/* Aligned allocation for spectra and module state. */
#include "aec_frame.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

void* aec_aligned_calloc(size_t size) {
    size_t rounded = (size + AEC_ALIGN - 1) / AEC_ALIGN * AEC_ALIGN;
    if (rounded < size)
        return NULL;
    void* p = _aligned_malloc(rounded ? rounded : AEC_ALIGN, AEC_ALIGN);
    if (p)
        memset(p, 0, rounded ? rounded : AEC_ALIGN);
    return p;
}

void aec_aligned_free(void* p) {
    _aligned_free(p);
}
