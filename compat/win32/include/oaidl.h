// <oaidl.h>: the Automation interfaces (IDispatch, IEnumVARIANT) and types.
#pragma once

#include <win32/com_automation.h>
