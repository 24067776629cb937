// The Windows API subset this system calls, implemented for Linux by
// compat/win32. One header per concept under win32/; this one gathers them
// as <windows.h> does.
#pragma once

#include <win32/types.h>
#include <win32/winerror.h>

// Concept headers join as they are written.
#if __has_include(<win32/errors.h>)
#include <win32/errors.h>
#endif
#if __has_include(<win32/debug.h>)
#include <win32/debug.h>
#endif
#if __has_include(<win32/time.h>)
#include <win32/time.h>
#endif
#if __has_include(<win32/handles.h>)
#include <win32/handles.h>
#endif
#if __has_include(<win32/threads.h>)
#include <win32/threads.h>
#endif
#if __has_include(<win32/sync.h>)
#include <win32/sync.h>
#endif
#if __has_include(<win32/mapping.h>)
#include <win32/mapping.h>
#endif
#if __has_include(<win32/machine.h>)
#include <win32/machine.h>
#endif
#if __has_include(<win32/registry.h>)
#include <win32/registry.h>
#endif
#if __has_include(<win32/processes.h>)
#include <win32/processes.h>
#endif
#if __has_include(<win32/modules.h>)
#include <win32/modules.h>
#endif
#if __has_include(<win32/text.h>)
#include <win32/text.h>
#endif
#if __has_include(<win32/windows_messages.h>)
#include <win32/windows_messages.h>
#endif
#if __has_include(<win32/windowing.h>)
#include <win32/windowing.h>
#endif
#if __has_include(<win32/messaging.h>)
#include <win32/messaging.h>
#endif
#if __has_include(<win32/timerqueue.h>)
#include <win32/timerqueue.h>
#endif
#if __has_include(<win32/memory.h>)
#include <win32/memory.h>
#endif
#if __has_include(<win32/files.h>)
#include <win32/files.h>
#endif
// COM and OLE Automation, as <windows.h> brings them through <ole2.h>.
#include <win32/com.h>
#include <win32/com_automation.h>
#include <win32/com_connection.h>
#include <win32/com_dataobject.h>
