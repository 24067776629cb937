// <unknwn.h>: IUnknown and IClassFactory.
#pragma once

#include <win32/com.h>
