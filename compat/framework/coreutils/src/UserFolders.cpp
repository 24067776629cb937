// The client utilities' user folders, over the simulated machine's profile.
#include <pellumutils/FileUtils.h>

#include <win32/profiles.h>

#include <filesystem>
#include <system_error>

namespace pellumutils {

std::string FileUtils::getUserRoamingDir() {
    std::string folder = compat::win32::userRoamingFolder();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder + "/";
}

} // namespace pellumutils
