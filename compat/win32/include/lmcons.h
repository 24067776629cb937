// <lmcons.h>: the network management constants the system uses (UNLEN, the
// longest user name; <win32/sysinfo.h>).
#pragma once

#include <win32/sysinfo.h>
