// <dpapi.h>: the Data Protection API (<win32/dpapi.h>), also reached through
// <wincrypt.h>.
#pragma once

#include <win32/dpapi.h>
