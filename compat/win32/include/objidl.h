// <objidl.h>: the object interfaces (IUnknown, IDataObject and its structures).
#pragma once

#include <win32/com.h>
#include <win32/com_dataobject.h>
