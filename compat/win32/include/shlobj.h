// <shlobj.h>: the shell's folders (<win32/shellfolders.h>).
#pragma once

#include <win32/shellfolders.h>
