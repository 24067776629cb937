// Debugger output: the text a program hands to an attached debugger.
//
// There is no debugger to attach here; the text goes to the standard error
// stream as it is (UTF-8), without a line end of its own.
#pragma once

#include <win32/types.h>

WIN32_API void WINAPI OutputDebugStringW(LPCWSTR text);
WIN32_API void WINAPI OutputDebugStringA(LPCSTR text);
