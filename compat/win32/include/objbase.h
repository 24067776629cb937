// <objbase.h>: COM's base: GUIDs, apartments, activation.
#pragma once

#include <win32/com.h>
#include <win32/com_dataobject.h>
