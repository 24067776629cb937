// <ocidl.h>: connection points.
#pragma once

#include <win32/com_connection.h>
