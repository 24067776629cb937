// <comutil.h>: the class library's COM support types.
#pragma once

#include <ole2.h>
#include <win32/com_error.h>
