// <winver.h>: modules' version blocks (<win32/fileversion.h>).
#pragma once

#include <win32/fileversion.h>
