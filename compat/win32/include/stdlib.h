// <stdlib.h>: the C library's, with the Windows C run time's conversions in a
// given locale (_strtod_l; <win32/crt.h>).
#pragma once

#include_next <stdlib.h>

#include <win32/crt.h>
