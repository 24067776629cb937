// <oleauto.h>: the Automation functions (BSTR, VARIANT, SAFEARRAY).
#pragma once

#include <win32/com_automation.h>
