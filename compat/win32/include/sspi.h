// The Security Support Provider Interface of "secur32.dll", declared in win32/sspi.h.
#pragma once

#include <windows.h>
#include <win32/sspi.h>
