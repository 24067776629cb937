// The system's own modules ("kernel32.dll", "user32.dll", ...): here they are
// all this library, so that GetModuleHandleW and GetProcAddress find its
// exports under the names Windows programs look them up by.
#pragma once

#include <string>

namespace win32 {

// The file of this library when `file` (a file name without a folder, with
// or without ".dll", in any letter case) names a system module; else empty.
std::string systemModuleFile(const std::string& file);
// Whether GetProcAddress is to find no `name` in the system modules
// (CompatWin32_HideSystemExport).
bool systemExportHidden(const char* name);
// Whether `module` is this library.
bool isSystemModule(void* module);

} // namespace win32
