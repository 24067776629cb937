// <objidl.h>: the object interfaces (IUnknown, IDataObject and its
// structures, IPersist and IPersistFile, IPSFactoryBuffer and the RPC
// buffer interfaces).
#pragma once

#include <win32/com.h>
#include <win32/com_dataobject.h>
#include <win32/com_persist.h>
#include <win32/com_proxystub.h>
