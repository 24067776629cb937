// The C run time's thread starts (_beginthread, _beginthreadex), declared
// with the threads in win32/threads.h.
#pragma once

#include <windows.h>
