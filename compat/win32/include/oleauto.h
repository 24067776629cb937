// <oleauto.h>: the Automation functions (BSTR, VARIANT, SAFEARRAY, type
// libraries, IDispatch over type information).
#pragma once

#include <win32/com_automation.h>
#include <win32/com_typeinfo.h>
