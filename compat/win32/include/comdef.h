// <comdef.h>: the class library's COM support: the COM exception and COM itself.
#pragma once

#include <ole2.h>
#include <ocidl.h>
#include <win32/com_error.h>
