// What the COM implementation files share among themselves.
#pragma once

#include <win32/com_automation.h>

namespace win32::com_internal {

// Consumes one pending failure of the BSTR allocation hook.
bool bstrAllocationShouldFail();

// Size of one element of a SAFEARRAY or VARIANT of type vt (0: unsupported).
ULONG elementSize(VARTYPE vt);

} // namespace win32::com_internal
