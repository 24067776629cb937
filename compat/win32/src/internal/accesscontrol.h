// What a security descriptor means for the files the library makes.
#pragma once

#include <windows.h>

namespace win32 {

// True when the attributes carry a DACL whose entries all allow the
// process's user alone: the file is then its owner's only (mode 0600).
bool ownerOnly(const SECURITY_ATTRIBUTES* security);

} // namespace win32
