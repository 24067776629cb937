// The entry point of a Windows program. A program defines wWinMain and links
// compat_win32_winmain, whose main calls it with the program's module
// handle, no previous instance, the command-line text after the program
// name (as GetCommandLineW gives it, blanks after the name skipped) and
// SW_SHOWDEFAULT; wWinMain's result is the exit code. The process then ends
// as ExitProcess ends it: its other threads stop where they are, then the
// static destructors run.
#pragma once

#include <win32/types.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previousInstance, LPWSTR commandLine,
                    int showCommand);
