// Process status (EnumProcesses, EnumProcessModules, GetModuleBaseNameW),
// declared with the processes in win32/processes.h.
#pragma once

#include <windows.h>
