// <malloc.h>: the C library's, with the Windows C run time's aligned
// allocation (_aligned_malloc, _aligned_free; <win32/crt.h>).
#pragma once

#include_next <malloc.h>

#include <win32/crt.h>
