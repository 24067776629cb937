// What the resource calls need to know of a module.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

namespace win32 {

// The bytes of a module loaded as a data file; false for other handles.
bool dataFileBytes(HMODULE module, const unsigned char** base, size_t* size);
// The file of a loaded module (null: the program) and the address its
// image was loaded at (the bias added to its virtual addresses).
bool loadedModuleImage(HMODULE module, std::string* path, uintptr_t* bias);

} // namespace win32
