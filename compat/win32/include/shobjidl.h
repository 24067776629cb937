// <shobjidl.h>: the shell's object interfaces (the shell link,
// <win32/shelllink.h>).
#pragma once

#include <win32/shelllink.h>
