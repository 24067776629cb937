// The Windows API subset this system calls, implemented for Linux by
// compat/win32. One header per concept under win32/; this one gathers them
// as <windows.h> does. C and C++; COM and OLE Automation (C++ only) join in
// C++ as <windows.h> brings them through <ole2.h>. The simulated machine's
// controls and test hooks are not here: they are in <win32/control.h>.
#pragma once

#include <win32/types.h>
#include <win32/winerror.h>

#include <win32/accesscontrol.h>
#include <win32/curdir.h>
#include <win32/debug.h>
#include <win32/entry.h>
#include <win32/environment.h>
#include <win32/errors.h>
#include <win32/files.h>
#include <win32/handles.h>
#include <win32/mapping.h>
#include <win32/memory.h>
#include <win32/messaging.h>
#include <win32/modules.h>
#include <win32/msgbox.h>
#include <win32/once.h>
#include <win32/processes.h>
#include <win32/registry.h>
#include <win32/sync.h>
#include <win32/sysinfo.h>
#include <win32/text.h>
#include <win32/threads.h>
#include <win32/time.h>
#include <win32/timerqueue.h>
#include <win32/version.h>
#include <win32/fileversion.h>
#include <win32/resources.h>
#include <win32/icons.h>
#include <win32/windowing.h>
#include <win32/menus.h>
#include <win32/notifyicon.h>

#ifdef __cplusplus
#include <win32/com.h>
#include <win32/com_automation.h>
#include <win32/com_dataobject.h>
#endif
