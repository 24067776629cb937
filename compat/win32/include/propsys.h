// <propsys.h>: property keys and the property store interface.
#pragma once

#include <win32/com_property.h>
