// The client utilities' folders of the user.
#pragma once

#include <torvicoreutils/CoreUtilsExport.h>

#include <string>

namespace pellumutils {

class TORVICOREUTILS_API FileUtils {
public:
    // The user's roaming application-data folder, "<machine root>/fennic/
    // roaming/", with its trailing separator (callers append names to it
    // directly); made when missing.
    static std::string getUserRoamingDir();
};

} // namespace pellumutils
