// <shellapi.h>: the notification area's icons (<win32/notifyicon.h>), also
// reached through <windows.h>.
#pragma once

#include <win32/notifyicon.h>
