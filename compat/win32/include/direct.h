// <direct.h>: the Windows C run time's folder calls (_wmkdir;
// <win32/crtfiles.h>).
#pragma once

#include <win32/crtfiles.h>
