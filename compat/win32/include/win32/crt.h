// The Windows C run time's aligned allocation and conversions in a given
// locale, which Windows declares in <malloc.h>, <locale.h> and <stdlib.h>;
// code reaches them through those headers. C and C++; includes only
// <stddef.h>, as every user of those headers reads it.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Memory of `size` bytes aligned to `alignment`, a power of two: null (errno
// EINVAL) for any other alignment, null (errno ENOMEM) when there is no
// memory. Freed with _aligned_free only (null is ignored).
__attribute__((visibility("default"))) void* _aligned_malloc(size_t size, size_t alignment);
__attribute__((visibility("default"))) void _aligned_free(void* memory);

// A locale object for conversions that must not follow the process's locale.
typedef struct win32_crt_locale* _locale_t;
// The locale `name` ("C", or a name the C library knows) for `category`
// (LC_ALL, LC_NUMERIC, ... of <locale.h>; the other categories are those of
// "C"): null (errno EINVAL) for an unknown category or name. Freed with
// _free_locale (null is ignored).
__attribute__((visibility("default"))) _locale_t _create_locale(int category, const char* name);
__attribute__((visibility("default"))) void _free_locale(_locale_t locale);
// strtod in the given locale (null: the process's).
__attribute__((visibility("default"))) double _strtod_l(const char* text, char** end,
                                                        _locale_t locale);

#ifdef __cplusplus
}
#endif
