// The client utilities' view of the modules of the process.
#pragma once

#include <torvicoreutils/CoreUtilsExport.h>

#include <windows.h>

#include <string>

namespace pellumutils {

class TORVICOREUTILS_API SystemUtils {
public:
    // The file name of a loaded module (null: the program), without its
    // folder: "OstwickPlugin.dll". Empty for an unknown module.
    static std::wstring GetDLLName(HMODULE module);
};

} // namespace pellumutils
