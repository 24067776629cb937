// The C run time's aligned allocation and conversions in a given locale:
// _aligned_malloc, _aligned_free, _create_locale, _free_locale, _strtod_l.
#include <win32/crt.h>

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <new>

struct win32_crt_locale {
    locale_t locale;
};

namespace {

// The C library's mask for a <locale.h> category, 0 for an unknown one.
int crtCategoryMask(int category) {
    switch (category) {
    case LC_ALL:
        return LC_ALL_MASK;
    case LC_COLLATE:
        return LC_COLLATE_MASK;
    case LC_CTYPE:
        return LC_CTYPE_MASK;
    case LC_MONETARY:
        return LC_MONETARY_MASK;
    case LC_NUMERIC:
        return LC_NUMERIC_MASK;
    case LC_TIME:
        return LC_TIME_MASK;
    default:
        return 0;
    }
}

} // namespace

extern "C" {

void* _aligned_malloc(size_t size, size_t alignment) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    // posix_memalign takes multiples of the pointer size only; a larger
    // alignment is still one the caller asked for.
    if (alignment < sizeof(void*))
        alignment = sizeof(void*);
    void* memory = nullptr;
    int error = posix_memalign(&memory, alignment, size ? size : 1);
    if (error) {
        errno = error;
        return nullptr;
    }
    return memory;
}

void _aligned_free(void* memory) {
    free(memory);
}

_locale_t _create_locale(int category, const char* name) {
    int mask = crtCategoryMask(category);
    if (!mask || !name) {
        errno = EINVAL;
        return nullptr;
    }
    locale_t locale = newlocale(mask, name, static_cast<locale_t>(0));
    if (!locale) {
        errno = EINVAL;
        return nullptr;
    }
    auto* object = new (std::nothrow) win32_crt_locale{locale};
    if (!object) {
        freelocale(locale);
        errno = ENOMEM;
    }
    return object;
}

void _free_locale(_locale_t locale) {
    if (!locale)
        return;
    freelocale(locale->locale);
    delete locale;
}

double _strtod_l(const char* text, char** end, _locale_t locale) {
    return locale ? strtod_l(text, end, locale->locale) : strtod(text, end);
}

} // extern "C"
