// <objidl.h>: the object interfaces (IUnknown, IDataObject and its
// structures, IPersist and IPersistFile).
#pragma once

#include <win32/com.h>
#include <win32/com_dataobject.h>
#include <win32/com_persist.h>
