// Test hooks of the COM layer. Not part of the Windows surface.
#pragma once

#include <win32/types.h>

// The next `count` BSTR allocations (SysAllocString, SysAllocStringLen,
// SysReAllocString and the copies that VariantCopy and the SAFEARRAY
// functions make) fail as when memory runs out. 0 cancels what is left.
WIN32_API void OstwickFailNextBstrAllocations(ULONG count);
