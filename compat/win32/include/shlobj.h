// <shlobj.h>: the shell's folders (<win32/shellfolders.h>) and its object
// interfaces (<shobjidl.h>).
#pragma once

#include <shobjidl.h>
#include <win32/shellfolders.h>
