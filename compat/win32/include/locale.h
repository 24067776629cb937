// <locale.h>: the C library's, with the Windows C run time's locale objects
// (_locale_t, _create_locale, _free_locale; <win32/crt.h>).
#pragma once

#include_next <locale.h>

#include <win32/crt.h>
