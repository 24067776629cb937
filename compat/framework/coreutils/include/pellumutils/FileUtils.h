// The client utilities' file helpers: the user's folders.
#pragma once

#include <torvicoreutils/CoreUtilsExport.h>

#include <string>

namespace pellumutils {

class TORVICOREUTILS_API FileUtils {
public:
    // The user's roaming application-data folder (made when missing), with
    // a trailing separator.
    static std::string getUserRoamingDir();
};

} // namespace pellumutils
