// <stdio.h>: the C library's, with the Windows C run time's secure and wide
// file calls (fopen_s, _wfopen_s, _wremove; <win32/crtfiles.h>).
#pragma once

#include_next <stdio.h>

#include <win32/crtfiles.h>
