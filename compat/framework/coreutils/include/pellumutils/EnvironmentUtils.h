// The client utilities' view of the program's surroundings.
#pragma once

#include <torvicoreutils/CoreUtilsExport.h>

#include <string>

namespace pellumutils {

class TORVICOREUTILS_API EnvironmentUtils {
public:
    // The folder the running program lies in, without a trailing separator.
    static std::wstring getLocationOfExecutable();
};

} // namespace pellumutils
