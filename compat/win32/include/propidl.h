// <propidl.h>: property values (PROPVARIANT) and their clearing.
#pragma once

#include <win32/com_property.h>
