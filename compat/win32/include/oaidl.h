// <oaidl.h>: the Automation interfaces (IDispatch, IEnumVARIANT, ITypeInfo,
// ITypeLib) and types.
#pragma once

#include <win32/com_automation.h>
#include <win32/com_typeinfo.h>
